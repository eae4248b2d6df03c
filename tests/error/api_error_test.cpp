/*
 * Pins, byte for byte, the HTTP answers made from ApiError values and the JSON string quoting. One
 * test turns a table of errors into responses; the other quotes text that is not valid UTF-8 or
 * needs escapes.
 */
#include <gtest/gtest.h>

#include "error/api_error.h"

namespace kv {
namespace {

// Bodies are compared as text, so key order counts: code, details, message, with details left out
// when the error carries none.
TEST(ApiError, AnswerBodies) {
  struct Case {
    ApiError error;
    std::uint16_t status;
    std::string body;
  };
  // clang-format off
  const Case cases[] = {
      {api_error_new(404, kCodeNotFound, kMsgNotFound), 404,
       R"({"code":"NOT_FOUND","message":"Esa ruta no existe en Kavri Veveruv."})"},
      {api_error_invalid_field("jobId", kMsgFieldJobId), 400,
       R"({"code":"INVALID_FIELD","details":{"field":"jobId"},"message":"El jobId debe ser un UUID."})"},
      {api_error_new(408, kCodePairTimeout, kMsgPairTimeout), 408,
       R"({"code":"PAIR_TIMEOUT","message":"Nadie respondió en Kavri Veveruv. Vuelve a intentarlo y toca «Permitir» en la PC."})"},
      {ApiError{503, kCodeScaleOffline, std::string(kMsgScaleOffline),
                Json{{"reason", "No se pudo abrir COM3: \"x\"."}}},
       503,
       R"({"code":"SCALE_OFFLINE","details":{"reason":"No se pudo abrir COM3: \"x\"."},"message":"La balanza no está conectada."})"},
      {api_error_role_not_assigned(kRoleWordDrawer), 409,
       R"({"code":"ROLE_NOT_ASSIGNED","message":"No hay impresora de facturas (el cajón va conectado a ella) asignada en Kavri Veveruv. Configúrala en Equipos."})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto answer = api_error_into_response(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(JsonWriter, InvalidUtf8NeverThrows) {
  // The stray byte becomes U+FFFD (ef bf bd). The literals are split because a following b would
  // be read as part of the hex escape.
  EXPECT_EQ(json_quote("a\xff"
                       "b"),
            "\"a\xef\xbf\xbd"
            "b\"");
  EXPECT_EQ(json_quote("\x01\"\\ñ"), R"("\u0001\"\\ñ")");
}

}  // namespace
}  // namespace kv
