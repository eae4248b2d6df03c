// Signed requests made by WebCrypto, sent over loopback.
#include <gtest/gtest.h>

#include "server/server_fixture.h"

namespace kv::test {
namespace {

// Sends whole signed requests to the running server and checks the status, error code, headers and
// body that come back. A test describes its requests, sign_all turns them into request texts in
// the same order, and exchange sends one and returns the reply; the persistent connection test
// drives HttpConnection itself. The server remembers nonces within a test, so the order of sending
// matters wherever a nonce or a text is used twice.
class SignedRequestTest : public ServerFixture {};

TEST_F(SignedRequestTest, WhatTheServerAnswers) {
  struct Case {
    const char* name;
    // path and body are what gets signed; sent_target and sent_body, where given, replace them on
    // the wire. That separates two cases with %61, the escape of "a": signed escaped but sent
    // plain, the signature fails with 401; signed and sent escaped, the signature holds but no
    // route matches, giving 404.
    SignedRequest request;
    int status;
    std::string code;
  };
  const std::string now = std::to_string(kNowMs);
  // clang-format off
  const Case cases[] = {
      {"plus before the timestamp, padding on the nonce", {.method = "GET", .path = "/v1/status", .ts = "+" + now, .nonce = new_nonce() + "=="}, 200, ""},
      {"devices", {.method = "GET", .path = "/v1/devices"}, 200, ""},
      {"the query is not signed", {.method = "GET", .path = "/v1/status", .sent_target = "/v1/status?x=1&y=%20"}, 200, ""},
      {"a body changed by one byte", {.method = "GET", .path = "/v1/status", .body = "{\"a\":1}", .sent_body = "{\"a\":2}"}, 401, "VEVERUV_BAD_SIGNATURE"},
      {"the path escaped differently", {.method = "GET", .path = "/v1/st%61tus", .sent_target = "/v1/status"}, 401, "VEVERUV_BAD_SIGNATURE"},
      {"an escaped path is matched as sent", {.method = "GET", .path = "/v1/st%61tus"}, 404, "NOT_FOUND"},
      {"POST on hello", {.method = "POST", .path = "/v1/hello"}, 405, "METHOD_NOT_ALLOWED"},
      {"trailing slash", {.method = "GET", .path = "/v1/hello/"}, 404, "NOT_FOUND"},
      {"two segments for one parameter", {.method = "GET", .path = "/v1/jobs/a/b"}, 404, "NOT_FOUND"},
      {"a timestamp 120,001 ms late", {.method = "GET", .path = "/v1/status", .ts = std::to_string(kNowMs - 120'001)}, 401, "VEVERUV_CLOCK"},
      {"paired from another page", {.method = "GET", .path = "/v1/status", .origin = "https://www.kavri.app"}, 403, "VEVERUV_ORIGIN_MISMATCH"},
  };
  // clang-format on
  std::vector<SignedRequest> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  const auto texts = sign_all(requests);
  // Texts and cases are paired by index below, so a short result must stop the test here.
  ASSERT_EQ(texts.size(), std::size(cases));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto reply = exchange(texts[i]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, cases[i].status) << reply->body;
    EXPECT_EQ(reply->code(), cases[i].code);
    // Expected on refusals as well: without this header a browser hides the reply from the page,
    // which could then not read the error code.
    EXPECT_EQ(reply->header("access-control-allow-origin"), cases[i].request.origin);
  }
}

TEST_F(SignedRequestTest, StatusAnswerAndReplay) {
  const auto texts = sign_all({{.method = "GET", .path = "/v1/status"}});
  ASSERT_EQ(texts.size(), 1u);
  const auto first = exchange(texts[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(Json::parse(first->body)["version"], "1.0.0");
  // The very same bytes again. The clock has not left the window and the signature still matches,
  // so only the spent nonce can refuse it.
  const auto again = exchange(texts[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(again->code(), "VEVERUV_REPLAY");
  EXPECT_EQ(again->message(), "Esta petición ya se usó.");
}

TEST_F(SignedRequestTest, OriginMismatchSpendsTheNonce) {
  const std::string nonce = new_nonce();
  // Both requests are correctly signed and share one nonce; they differ only in origin. The second
  // would succeed alone, so its replay error shows that the first was recorded although it was
  // refused. The order of the two exchanges is therefore essential.
  const auto texts = sign_all(
      {{.method = "GET", .path = "/v1/status", .nonce = nonce, .origin = "https://caja.kavri.app"},
       {.method = "GET", .path = "/v1/status", .nonce = nonce}});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(exchange(texts[0])->code(), "VEVERUV_ORIGIN_MISMATCH");
  EXPECT_EQ(exchange(texts[1])->code(), "VEVERUV_REPLAY");
}

TEST_F(SignedRequestTest, PersistentConnectionServesEachRequest) {
  const auto texts = sign_all({{.method = "GET", .path = "/v1/status"},
                               {.method = "HEAD", .path = "/v1/status"},
                               {.method = "GET", .path = "/v1/devices"}});
  ASSERT_EQ(texts.size(), 3u);
  HttpConnection c(port_);
  // All three go out in one write, before any reply is read, so the server must keep the rest of
  // its input after each request and answer in order.
  ASSERT_TRUE(c.send(texts[0] + texts[1] + texts[2]));
  const auto status = c.read_reply();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // The reader has to be told that this answers a HEAD: such a reply carries no body whatever its
  // headers say, and waiting for one would swallow the start of the next reply.
  const auto head = c.read_reply(std::chrono::seconds(10), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->body, "");
  const auto devices = c.read_reply();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->status, 200);
  EXPECT_EQ(devices->body, R"({"hidScales":[],"printers":[],"serialPorts":[]})");
}

TEST_F(SignedRequestTest, HelloTellsWhetherTheKeyIsPaired) {
  struct Case {
    HeaderList headers;
    bool paired;
  };
  // hello needs no signature and answers 200 in each case. An unknown id, or the paired id with
  // extra non-ASCII bytes, just gives false, and an origin other than the paired one does not
  // change the answer.
  const Case cases[] = {
      {{{"Host", host()}}, false},
      {{{"Host", host()}, {"X-Veveruv-Key-Id", kKeyId}}, true},
      {{{"Host", host()}, {"Origin", "https://www.kavri.app"}, {"X-Veveruv-Key-Id", kKeyId}}, true},
      {{{"Host", host()}, {"X-Veveruv-Key-Id", "k1k1k1k1k1k1k1k1k1k1k2"}}, false},
      {{{"Host", host()}, {"X-Veveruv-Key-Id", std::string(kKeyId) + "\xC3\xA9"}}, false},
  };
  for (const Case& c : cases) {
    const auto reply = exchange(request_text("GET", "/v1/hello", c.headers));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Compared as text, so the alphabetical key order and the lack of spaces are checked too; only
    // paired and port vary.
    EXPECT_EQ(reply->body, std::string(R"({"apiVersion":1,"machineName":"PC-01","paired":)") +
                               (c.paired ? "true" : "false") + R"(,"port":)" + std::to_string(port_) +
                               R"(,"product":"kavri-station","version":"1.0.0"})");
  }
}

}  // namespace
}  // namespace kv::test
