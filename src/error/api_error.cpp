/*
 * Builds errors with their status and code fixed by kind, and renders one as a JSON answer.
 */
#include "error/api_error.h"

#include <fmt/format.h>

namespace kv {

ApiError api_error_new(std::uint16_t status, std::string_view code, std::string_view message) {
  return ApiError{status, code, std::string(message), std::nullopt};
}

ApiError api_error_invalid_field(std::string_view field, std::string_view message) {
  return ApiError{400, kCodeInvalidField, std::string(message), Json{{"field", field}}};
}

ApiError api_error_invalid_body(std::string_view reason) {
  return ApiError{400, kCodeInvalidBody, std::string(kMsgInvalidBody), Json{{"reason", reason}}};
}

ApiError api_error_role_not_assigned(std::string_view what) {
  // `what` lands before "asignada", so it must be a feminine noun phrase, such as "impresora de
  // etiquetas".
  return api_error_new(409, kCodeRoleNotAssigned,
                       fmt::format("No hay {} asignada en Kavri Veveruv. Configúrala en Equipos.", what));
}

HttpAnswer api_error_into_response(const ApiError& error) {
  Json body = Json::object();
  body["code"] = std::string(error.code);
  body["message"] = error.message;
  // Without details the key is left out altogether, not written as null.
  if (error.details) body["details"] = *error.details;
  return HttpAnswer{error.status, "application/json", write_json(body)};
}

}  // namespace kv
