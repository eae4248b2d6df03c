// Routing and the handler calling convention, through a table of test routes
// served over loopback behind the real request check.
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/router.h"
#include "server/server_fixture.h"

namespace kv::test {
namespace {

// Registers small handlers of different shapes in a table, serves that table in place of the API's
// own routes and compares the replies. The handlers take either the call or the station and return
// an answer, an expected or an awaitable, so `route<>` has to adapt each shape. Signed requests
// travel through the real server, while RouteMatchTest calls `match_route` directly on the same
// table.
HttpAnswer echo_param(const RouteCall& call) {
  return HttpAnswer{200, "application/json", write_json(call.param)};
}

// An empty body takes the error branch, whose reason reappears under `details` in the 400 answer.
std::expected<HttpAnswer, ApiError> echo_body(const RouteCall& call) {
  if (raw_body_of(call).bytes().empty())
    return std::unexpected(api_error_invalid_body("EOF while parsing a value"));
  return HttpAnswer{200, "application/json", std::string(raw_body_of(call).bytes())};
}

HttpAnswer machine(Veveruv& v) { return HttpAnswer{200, "application/json", write_json(v.machine_name)}; }

// The exception leaves the handler itself. The reply is the generic 500, and "boom" does not
// appear in its body.
HttpAnswer throws(const RouteCall&) { throw std::runtime_error("boom"); }

asio::awaitable<HttpAnswer> blocking_throws(const RouteCall& call) {
  // The throw happens inside the blocking work, so it has to come back through `co_await` to end
  // in the same 500 as `throws`. The return type is spelled out because a lambda that only throws
  // would deduce void.
  co_return co_await call.run_blocking([]() -> HttpAnswer { throw std::runtime_error("boom"); });
}

asio::awaitable<std::expected<HttpAnswer, ApiError>> blocking_name(const RouteCall& call) {
  // The capture copies `call.veveruv` into the closure, so the work does not reach through `call`
  // while it runs. Without the explicit return type the lambda would deduce plain HttpAnswer, not
  // the expected that the coroutine returns.
  auto work = [v = call.veveruv]() -> std::expected<HttpAnswer, ApiError> {
    return HttpAnswer{200, "application/json", write_json(v->machine_name)};
  };
  co_return co_await call.run_blocking(std::move(work));
}

// The order counts: MethodsOfAKnownPath expects PUT `/v1/echo` at index 3. That path is listed for
// two methods, so DELETE on it shows a known path with a wrong method. The name in `{job_id}` also
// shows up in the text for a parameter that is not UTF-8.
const Route kTestRoutes[] = {
    {"GET", "/v1/jobs/{job_id}", route<echo_param>},
    {"POST", "/v1/history/{job_id}/retry", route<echo_param>},
    {"POST", "/v1/echo", route<echo_body>},
    {"PUT", "/v1/echo", route<echo_body>},
    {"GET", "/v1/machine", route<machine>},
    {"GET", "/v1/throw", route<throws>},
    {"GET", "/v1/blocking-throw", route<blocking_throws>},
    {"GET", "/v1/blocking", route<blocking_name>},
};

class RouterTest : public ServerFixture {
 protected:
  void SetUp() override { start_server({}, kTestRoutes); }
};

// Escapes are decoded after the path is split: `%2F` becomes a slash inside one parameter, while a
// literal `a/b` matches no route. Broken escapes such as `%zz` and `%4` stay as they are. GET with
// `%FF` gives 400 but POST gives 405, so the method is settled before the parameter is decoded.
// Letter case and a trailing slash both count.
TEST_F(RouterTest, Routes) {
  struct Case {
    SignedRequest request;
    int status;
    std::string body;
    std::string content_type = "application/json";
  };
  // clang-format off
  const Case cases[] = {
      {{.method = "GET", .path = "/v1/jobs/abc"}, 200, R"("abc")"},
      {{.method = "GET", .path = "/v1/jobs/a%20b%2Fc%zz%4"}, 200, R"("a b/c%zz%4")"},
      {{.method = "GET", .path = "/v1/jobs/%C3%B1"}, 200, R"("ñ")"},
      {{.method = "GET", .path = "/v1/jobs/%FF"}, 400, "Invalid URL: Invalid UTF-8 in `job_id`", "text/plain; charset=utf-8"},
      {{.method = "POST", .path = "/v1/jobs/%FF"}, 405, R"({"code":"METHOD_NOT_ALLOWED","message":"Método no permitido en esta ruta."})"},
      {{.method = "GET", .path = "/v1/jobs/"}, 404, R"({"code":"NOT_FOUND","message":"Esa ruta no existe en Kavri Veveruv."})"},
      {{.method = "GET", .path = "/v1/jobs/a/b"}, 404, R"({"code":"NOT_FOUND","message":"Esa ruta no existe en Kavri Veveruv."})"},
      {{.method = "GET", .path = "/v1/Jobs/a"}, 404, R"({"code":"NOT_FOUND","message":"Esa ruta no existe en Kavri Veveruv."})"},
      {{.method = "POST", .path = "/v1/history/x1/retry"}, 200, R"("x1")"},
      {{.method = "POST", .path = "/v1/history/x1/retry/"}, 404, R"({"code":"NOT_FOUND","message":"Esa ruta no existe en Kavri Veveruv."})"},
      {{.method = "PUT", .path = "/v1/echo", .body = R"({"a":"ñ"})"}, 200, R"({"a":"ñ"})"},
      {{.method = "POST", .path = "/v1/echo"}, 400, R"({"code":"INVALID_BODY","details":{"reason":"EOF while parsing a value"},"message":"Faltan datos o hay datos inválidos en la petición."})"},
      {{.method = "DELETE", .path = "/v1/echo"}, 405, R"({"code":"METHOD_NOT_ALLOWED","message":"Método no permitido en esta ruta."})"},
      {{.method = "GET", .path = "/v1/machine"}, 200, R"("PC-01")"},
      {{.method = "GET", .path = "/v1/blocking"}, 200, R"("PC-01")"},
      {{.method = "GET", .path = "/v1/throw"}, 500, R"({"code":"INTERNAL","message":"Error interno de Kavri Veveruv."})"},
      {{.method = "GET", .path = "/v1/blocking-throw"}, 500, R"({"code":"INTERNAL","message":"Error interno de Kavri Veveruv."})"},
  };
  // clang-format on
  std::vector<SignedRequest> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  const auto texts = sign_all(requests);
  // `sign_all` stops at the shorter of requests and signatures, so the sizes must agree before
  // texts and cases are paired by index.
  ASSERT_EQ(texts.size(), std::size(cases));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(cases[i].request.method + " " + cases[i].request.path);
    const auto reply = exchange(texts[i]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, cases[i].status);
    EXPECT_EQ(reply->body, cases[i].body);
    EXPECT_EQ(reply->header("content-type"), cases[i].content_type);
    EXPECT_EQ(reply->header("access-control-allow-origin"), kOrigin);  // the router's answers too
  }
}

TEST_F(RouterTest, ChunkedBodyReachesTheHandlerWhole) {
  // The body has 9 + 70,000 + 2 = 70,011 bytes, which makes 17 chunks of 4096 and a last one of
  // 379.
  const std::string body = R"({"text":")" + std::string(70'000, 'z') + "\"}";
  auto texts = sign_all({{.method = "POST", .path = "/v1/echo", .body = body}});
  ASSERT_EQ(texts.size(), 1u);
  // Resend the same request with the body in chunks.
  std::string text = texts[0];
  const std::size_t head_end = text.find("\r\n\r\n");
  std::string head = text.substr(0, head_end);
  // Cuts from Content-Length to the end of the head, so it must be the last header or those after
  // it would go too. The line break before it stays, and Transfer-Encoding starts on its own line.
  // The signature still holds because it is made over the body, not over its framing.
  head.erase(head.find("Content-Length:"));
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    const std::string part = body.substr(at, 4096);
    char size[16];
    // Chunk sizes are written in hexadecimal: 4096 goes out as `1000` and the last 379 as `17b`.
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  // The chunk of size zero and the empty line end the body; without them the server would go on
  // waiting for more.
  chunked += "0\r\n\r\n";
  const auto reply = exchange(chunked);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, body);
}

TEST(RouteMatchTest, MethodsOfAKnownPath) {
  const auto found = match_route(kTestRoutes, "PUT", "/v1/echo");
  ASSERT_TRUE(std::holds_alternative<RouteFound>(found));
  // Compares addresses, so the match must point into the table itself and not at a copy of the
  // entry.
  EXPECT_EQ(std::get<RouteFound>(found).route, &kTestRoutes[3]);
  EXPECT_TRUE(std::holds_alternative<RouteMethodNotAllowed>(match_route(kTestRoutes, "put", "/v1/echo")));
  EXPECT_TRUE(std::holds_alternative<RouteNotFound>(match_route(kTestRoutes, "GET", "/v1/echo/")));
}

}  // namespace
}  // namespace kv::test
