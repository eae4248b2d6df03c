// The request check over real loopback: what a page, a local program or a
// stray client gets back, byte for byte where browsers care.
#include <gtest/gtest.h>

#include "server/request_check.h"
#include "server/server_fixture.h"

namespace kv::test {
namespace {

class RequestCheckTest : public ServerFixture {};

// One request and the reply expected for it. Some rows expect 200, with an empty code, to show the
// passing side of a limit.
struct Refusal {
  const char* name;
  std::string method;
  std::string target;
  HeaderList headers;  // "{host}" stands for the station's own Host
  std::string body;
  int status;
  std::string code;  // empty: not an ApiError refusal
  // False for Host and Origin refusals, which carry no CORS headers, so a foreign page cannot read
  // them. True for an accepted origin, whose page can read the error. A request that passes
  // without a usable origin also has false.
  bool cors;
};

// The checks run as Host, Origin, marker, content type, body size, signature. A row meant for one
// check must satisfy those before it, or it gets an earlier refusal. For example, the text/plain
// rows carry a good Host, Origin and marker. The last rows fail two checks at once and so pin the
// order; swapping two checks in the server breaks them.
TEST_F(RequestCheckTest, RefusalsInOrder) {
  // An allowed origin followed by two bytes above 0x7F. The rows expect it to count as no origin:
  // OPTIONS is refused with 403, while hello, which can do without one, answers 200 without CORS
  // headers.
  const std::string high_byte_origin = std::string(kOrigin) + "\xC3\xA9";
  const HeaderList page = {{"Host", "{host}"}, {"Origin", kOrigin}, {"X-Kavri-Veveruv", "1"}};
  // Works on a copy of page, so rows do not affect each other. It appends and does not replace:
  // passing a name that page already has would send that header twice.
  auto with = [&](HeaderList more) {
    HeaderList h = page;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  // clang-format off
  const Refusal cases[] = {
      {"host name instead of the address", "GET", "/v1/hello", {{"Host", "localhost:" + std::to_string(port_)}, {"Origin", kOrigin}}, "", 421, "HOST_NOT_ALLOWED", false},
      {"no host", "GET", "/v1/hello", {}, "", 421, "HOST_NOT_ALLOWED", false},
      {"another port", "GET", "/v1/hello", {{"Host", "127.0.0.1:" + std::to_string(port_ + 1)}}, "", 421, "HOST_NOT_ALLOWED", false},
      {"host without port", "GET", "/v1/hello", {{"Host", "127.0.0.1"}}, "", 421, "HOST_NOT_ALLOWED", false},
      {"foreign origin", "GET", "/v1/hello", {{"Host", "{host}"}, {"Origin", "https://evil.example"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"origin with trailing slash", "GET", "/v1/hello", {{"Host", "{host}"}, {"Origin", "https://kavri.app/"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"origin in other case", "GET", "/v1/hello", {{"Host", "{host}"}, {"Origin", "https://Kavri.app"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"origin with a port", "GET", "/v1/hello", {{"Host", "{host}"}, {"Origin", "https://kavri.app:443"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"plain http origin", "GET", "/v1/hello", {{"Host", "{host}"}, {"Origin", "http://kavri.app"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"options without origin", "OPTIONS", "/v1/print/receipt", {{"Host", "{host}"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"options with a high byte in origin", "OPTIONS", "/v1/status", {{"Host", "{host}"}, {"Origin", high_byte_origin}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"signed route without origin", "GET", "/v1/status", {{"Host", "{host}"}, {"X-Kavri-Veveruv", "1"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"pairing without origin", "POST", "/v1/pair", {{"Host", "{host}"}, {"X-Kavri-Veveruv", "1"}, {"Content-Type", "application/json"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"no marker", "POST", "/v1/pair", {{"Host", "{host}"}, {"Origin", kOrigin}, {"Content-Type", "application/json"}}, "", 400, "VEVERUV_HEADER_REQUIRED", true},
      {"marker true", "GET", "/v1/status", {{"Host", "{host}"}, {"Origin", kOrigin}, {"X-Kavri-Veveruv", "true"}}, "", 400, "VEVERUV_HEADER_REQUIRED", true},
      {"marker 01", "GET", "/v1/status", {{"Host", "{host}"}, {"Origin", kOrigin}, {"X-Kavri-Veveruv", "01"}}, "", 400, "VEVERUV_HEADER_REQUIRED", true},
      {"text/plain", "POST", "/v1/print/receipt", with({{"Content-Type", "text/plain"}}), "{}", 415, "CONTENT_TYPE_JSON", true},
      {"json5", "POST", "/v1/pair", with({{"Content-Type", "application/json5"}}), "{}", 415, "CONTENT_TYPE_JSON", true},
      {"text/json", "PUT", "/v1/config", with({{"Content-Type", "text/json"}}), "{}", 415, "CONTENT_TYPE_JSON", true},
      {"no content type on POST", "POST", "/v1/pair", page, "{}", 415, "CONTENT_TYPE_JSON", true},
      {"content type with a high byte", "POST", "/v1/pair", with({{"Content-Type", "application/json\xC3\xA9"}}), "{}", 415, "CONTENT_TYPE_JSON", true},
      {"upper case json with a blank before ;", "POST", "/v1/print/receipt", with({{"Content-Type", "APPLICATION/JSON ; charset=utf-8"}}), "{}", 401, "VEVERUV_NOT_PAIRED", true},
      {"json content type, unsigned class", "POST", "/v1/pair", with({{"Content-Type", "Application/JSON"}}), "{}", 400, "INVALID_BODY", true},
      {"GET needs no content type", "GET", "/v1/status", page, "", 401, "VEVERUV_NOT_PAIRED", true},
      {"hello with a 1,024-byte body", "GET", "/v1/hello", page, std::string(1024, 'x'), 200, "", true},
      {"hello with a 1,025-byte body", "GET", "/v1/hello", page, std::string(1025, 'x'), 413, "BODY_TOO_LARGE", true},
      {"signed route at the body limit", "GET", "/v1/status", page, std::string(kBodyLimit, 'x'), 401, "VEVERUV_NOT_PAIRED", true},
      {"signed route over the body limit", "GET", "/v1/status", page, std::string(kBodyLimit + 1, 'x'), 413, "BODY_TOO_LARGE", true},
      {"hello with a high byte in origin passes as without", "GET", "/v1/hello", {{"Host", "{host}"}, {"Origin", high_byte_origin}}, "", 200, "", false},
      {"hello with a trailing slash is signed", "GET", "/v1/hello/", page, "", 401, "VEVERUV_NOT_PAIRED", true},
      {"lower-case method is signed", "get", "/v1/hello", page, "", 401, "VEVERUV_NOT_PAIRED", true},
      {"unknown path unsigned", "GET", "/v1/nothing", page, "", 401, "VEVERUV_NOT_PAIRED", true},
      // A request failing two checks gets the earlier refusal.
      {"host before origin", "GET", "/v1/status", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, "", 421, "HOST_NOT_ALLOWED", false},
      {"origin before marker", "POST", "/v1/pair", {{"Host", "{host}"}, {"Origin", "https://evil.example"}}, "", 403, "ORIGIN_NOT_ALLOWED", false},
      {"marker before content type", "POST", "/v1/pair", {{"Host", "{host}"}, {"Origin", kOrigin}, {"Content-Type", "text/plain"}}, "", 400, "VEVERUV_HEADER_REQUIRED", true},
      {"content type before body size", "POST", "/v1/pair", with({{"Content-Type", "text/plain"}}), std::string(kBodyLimit + 1, 'x'), 415, "CONTENT_TYPE_JSON", true},
      {"body size before signature", "GET", "/v1/status", with({{"X-Veveruv-Key-Id", "nope"}}), std::string(kBodyLimit + 1, 'x'), 413, "BODY_TOO_LARGE", true},
  };
  // clang-format on
  for (const Refusal& c : cases) {
    // Names the row in a failure message. A failed ASSERT_TRUE below still ends the whole test, so
    // later rows would not run.
    SCOPED_TRACE(c.name);
    HeaderList headers = c.headers;
    // Only a value that is exactly {host} is replaced. Rows with a wrong Host, such as localhost
    // with the port, are sent as written, and a row with no headers stays without a Host.
    for (auto& [n, v] : headers) {
      if (v == "{host}") v = host();
    }
    const auto reply = exchange(request_text(c.method, c.target, headers, c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->code(), c.code);
    EXPECT_EQ(reply->has_cors(), c.cors);
    // The reply names the one origin that asked, not a wildcard, so Vary must tell caches that the
    // answer depends on Origin. Otherwise a cached reply could reach a page of another origin.
    if (c.cors) {
      EXPECT_EQ(reply->header("access-control-allow-origin"), kOrigin);
      EXPECT_EQ(reply->header("vary"), "Origin");
    }
    // Holds for every row, refused or served, so a client can parse the body as JSON without
    // looking at the status first.
    EXPECT_EQ(reply->header("content-type"), "application/json");
  }
}

TEST_F(RequestCheckTest, RefusalMessages) {
  struct Case {
    HeaderList headers;
    std::string body;
    std::string message;
  };
  // Each row repairs what the row before it failed on and so reaches the next check: Host, origin,
  // marker, content type, size. The last body is one byte over the limit and made of blanks, so
  // its size is refused before its content matters.
  const Case cases[] = {
      {{{"Host", "localhost"}}, "", "Host no permitido."},
      {{{"Host", host()}, {"Origin", "https://evil.example"}}, "", "Origen no permitido."},
      {{{"Host", host()}, {"Origin", kOrigin}}, "", "Falta el encabezado X-Kavri-Veveruv."},
      {page_headers(), "{}", "La petición debe ser JSON (Content-Type: application/json)."},
      {page_headers({{"Content-Type", "application/json"}}), std::string(kBodyLimit + 1, ' '),
       "La petición es demasiado grande."},
  };
  for (const Case& c : cases) {
    const auto reply = exchange(request_text("POST", "/v1/pair", c.headers, c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message(), c.message);
  }
}

TEST_F(RequestCheckTest, PreflightHeadersInOrder) {
  // The second target is an unknown path with a query. It gets the same answer as a real route, so
  // a preflight does not reveal which routes exist.
  for (const char* target : {"/v1/print/receipt", "/v1/unknown?x=1"}) {
    HttpConnection c(port_);
    ASSERT_TRUE(
        c.send(request_text("OPTIONS", target, {{"Host", host()}, {"Origin", "https://caja.kavri.app"}})));
    const auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
    // The whole list is compared, so an added, missing or reordered header fails the test. The
    // private-network header lets a public page call a loopback address in browsers that ask for
    // it, and a max age of 600 lets the browser reuse the answer for ten minutes. A new request
    // header used by pages must be added to the allowed ones, or browsers will block the call.
    const HeaderList expected = {
        {"access-control-allow-origin", "https://caja.kavri.app"},
        {"access-control-allow-methods", "GET, POST, PUT, DELETE"},
        {"access-control-allow-headers",
         "Content-Type, X-Kavri-Veveruv, X-Veveruv-Key-Id, X-Veveruv-Ts, X-Veveruv-Nonce, X-Veveruv-Sig"},
        {"access-control-allow-private-network", "true"},
        {"access-control-max-age", "600"},
        {"vary", "Origin"},
    };
    EXPECT_EQ(reply->headers, expected);
    EXPECT_EQ(reply->body, "");
  }
}

TEST_F(RequestCheckTest, EveryAllowedOriginPasses) {
  // Walks the allowed list itself, so an origin added there is covered without a change here. Each
  // must come back exactly as sent.
  for (const std::string_view origin : kAllowedOrigins) {
    const auto reply = exchange(
        request_text("GET", "/v1/hello", {{"Host", host()}, {"Origin", std::string(origin)}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("access-control-allow-origin"), origin);
  }
}

// Chunk sizes are hexadecimal: 200 is 512 bytes, so two chunks make 1,024, just what hello takes.
// With 201 the second holds 513, the sum is 1,025 and the reply is 413. The size 100000 announces
// 1,048,576 bytes but only three are sent, so the reply has to come without the rest. A size that
// is not hexadecimal gets the same 413 as a body that is too large.
TEST_F(RequestCheckTest, ChunkedBodiesAreLimitedAndCheckedFrameByFrame) {
  const HeaderList chunked = {{"Host", host()}, {"Transfer-Encoding", "chunked"}};
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // clang-format off
  const Case cases[] = {
      {"two chunks within the limit", "200\r\n" + std::string(512, 'a') + "\r\n200\r\n" + std::string(512, 'b') + "\r\n0\r\n\r\n", 200},
      {"one byte over, in the second chunk", "200\r\n" + std::string(512, 'a') + "\r\n201\r\n" + std::string(513, 'b') + "\r\n0\r\n\r\n", 413},
      {"a chunk size far over the limit", "100000\r\nabc", 413},
      {"a broken chunk header", "zz\r\nabc\r\n0\r\n\r\n", 413},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port_);
    // The frames are appended by hand after the headers, so that wrong sizes and broken framing go
    // out exactly as written in the table.
    ASSERT_TRUE(conn.send(request_text("GET", "/v1/hello", chunked) + c.body));
    const auto reply = conn.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
}

// The header promises 100 bytes, well under the limit for hello, and three arrive, so the cause is
// the early end and not the size. Shutting down only the sending side lets the server see that end
// while the client can still read the reply.
TEST_F(RequestCheckTest, BodyCutShortIsRefused) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.send(request_text("GET", "/v1/hello", {{"Host", host()}, {"Content-Length", "100"}}) + "abc"));
  ::shutdown(c.fd(), SHUT_WR);
  const auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->code(), "BODY_TOO_LARGE");
}

// A refusal that leaves the body unread closes the connection: the body is
// never read as the next request (here it holds one).
TEST_F(RequestCheckTest, UnreadBodyNeverReadAsARequest) {
  // A complete request that would be answered with 200 if it were taken for the next one on the
  // connection. It travels as the body of each refused request.
  const std::string smuggled = request_text("GET", "/v1/hello", {{"Host", host()}});
  struct Case {
    const char* method;
    HeaderList headers;
  };
  // These are answered before the body is read: the marker, the Host and the preflight are all
  // settled by the headers alone.
  const Case refusals[] = {
      {"POST", {{"Host", host()}, {"Origin", kOrigin}, {"Content-Type", "application/json"}}},  // no marker
      {"POST", {{"Host", "localhost"}}},                                                        // host
      {"OPTIONS", {{"Host", host()}, {"Origin", kOrigin}}},                                     // preflight
  };
  for (const Case& r : refusals) {
    SCOPED_TRACE(r.method);
    HttpConnection c(port_);
    ASSERT_TRUE(c.send(request_text(r.method, "/v1/pair", r.headers, smuggled)));
    const auto first = c.read_reply();
    ASSERT_TRUE(first);
    EXPECT_NE(first->status, 200);
    EXPECT_EQ(first->header("connection"), "close");
    // The result of send is left unchecked because the connection may already be closed, and
    // either outcome is fine. What counts is that no second reply comes within three seconds,
    // neither to the body nor to this request.
    c.send(request_text("GET", "/v1/hello", {{"Host", host()}}));
    EXPECT_FALSE(c.read_reply(std::chrono::seconds(3)));
  }
}

// A refusal after the whole body was read keeps the connection: the next
// request on it is served.
TEST_F(RequestCheckTest, ConnectionKeptAfterARefusalWithTheBodyRead) {
  HttpConnection c(port_);
  // Both requests go out in one send, so the second is already waiting when the first is refused.
  // The server must take exactly the seven body bytes of the first; any left over would spoil the
  // start of the second. The refusal comes at the signature check, which follows the body size
  // check, so the body has been read by then.
  ASSERT_TRUE(c.send(request_text("GET", "/v1/status", page_headers(), "{\"a\":1}") +
                     request_text("GET", "/v1/hello", {{"Host", host()}})));
  const auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code(), "VEVERUV_NOT_PAIRED");
  // HTTP/1.1 keeps a connection open by default, so the absence of this header is what tells the
  // client to go on using it.
  EXPECT_FALSE(first->header("connection"));
  const auto second = c.read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // The body text shows that the second reply belongs to hello and is not a late part of the
  // first.
  EXPECT_NE(second->body.find("\"product\":\"kavri-station\""), std::string::npos);
}

}  // namespace
}  // namespace kv::test
