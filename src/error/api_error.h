// ApiError: the body of every failed answer of the local API. An HTTP status,
// a fixed upper-case code, a Spanish message and, for some codes, details.
// Every code and message the agent raises is one of the constants below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace kv {

// Built by the api_error_ functions below and turned into an HttpAnswer by
// api_error_into_response.
struct ApiError {
  std::uint16_t status = 500;
  // A view that owns nothing: the constants last as long as the program, while a code built at run
  // time could vanish before the answer is written.
  std::string_view code;  // always one of the kCode constants
  // Owned, unlike the code, so it can hold text put together at run time, such as a prefix with
  // its cause.
  std::string message;
  // When empty, the answer has no "details" key at all.
  std::optional<Json> details;

  // Compares the code by its characters, not its address, and the details as well.
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// An error with a copy of the message and no details.
[[nodiscard]] ApiError api_error_new(std::uint16_t status, std::string_view code, std::string_view message);
// 400 INVALID_FIELD with details {"field": field}.
[[nodiscard]] ApiError api_error_invalid_field(std::string_view field, std::string_view message);
// 400 INVALID_BODY with details {"reason": reason}.
[[nodiscard]] ApiError api_error_invalid_body(std::string_view reason);
// 409 ROLE_NOT_ASSIGNED for a role word ("impresora de facturas", …).
[[nodiscard]] ApiError api_error_role_not_assigned(std::string_view what);

// A finished HTTP answer: status, content type and body bytes.
struct HttpAnswer {
  // The defaults describe a successful JSON answer, so a handler that succeeds needs to set only
  // the body.
  std::uint16_t status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The answer of an error: {"code","details"?,"message"} compact, keys sorted.
[[nodiscard]] HttpAnswer api_error_into_response(const ApiError& error);

// The codes.
inline constexpr std::string_view kCodeInvalidField = "INVALID_FIELD";
// The codes reach the client literally in the "code" key, so changing a value changes the API,
// while renaming a constant does not. Some values carry a prefix that the constant's name lacks.
inline constexpr std::string_view kCodeInvalidBody = "INVALID_BODY";
// Goes with two messages, one for invalid settings and one for an unknown configuration version.
inline constexpr std::string_view kCodeConfigInvalid = "CONFIG_INVALID";
inline constexpr std::string_view kCodeHeaderRequired = "VEVERUV_HEADER_REQUIRED";
inline constexpr std::string_view kCodeNotPaired = "VEVERUV_NOT_PAIRED";
inline constexpr std::string_view kCodeBadSignature = "VEVERUV_BAD_SIGNATURE";
inline constexpr std::string_view kCodeClock = "VEVERUV_CLOCK";
inline constexpr std::string_view kCodeReplay = "VEVERUV_REPLAY";
// This one is about the page's origin itself; the next is about a key used from a page other than
// the one it was paired from.
inline constexpr std::string_view kCodeOriginNotAllowed = "ORIGIN_NOT_ALLOWED";
inline constexpr std::string_view kCodeOriginMismatch = "VEVERUV_ORIGIN_MISMATCH";
inline constexpr std::string_view kCodePairDenied = "PAIR_DENIED";
// For a route that does not exist; a job that does not exist has its own code, so a client can
// tell the two apart.
inline constexpr std::string_view kCodeNotFound = "NOT_FOUND";
inline constexpr std::string_view kCodeJobNotFound = "JOB_NOT_FOUND";
inline constexpr std::string_view kCodeMethodNotAllowed = "METHOD_NOT_ALLOWED";
inline constexpr std::string_view kCodePairTimeout = "PAIR_TIMEOUT";
inline constexpr std::string_view kCodeJobBusy = "JOB_BUSY";
inline constexpr std::string_view kCodeRoleNotAssigned = "ROLE_NOT_ASSIGNED";
inline constexpr std::string_view kCodeScaleBusy = "SCALE_BUSY";
inline constexpr std::string_view kCodeScaleNotConfigured = "SCALE_NOT_CONFIGURED";
// One request for permission is already open; PAIR_LIMIT instead means that the list of paired
// browsers is full.
inline constexpr std::string_view kCodePairBusy = "PAIR_BUSY";
inline constexpr std::string_view kCodePairLimit = "PAIR_LIMIT";
inline constexpr std::string_view kCodeBodyTooLarge = "BODY_TOO_LARGE";
inline constexpr std::string_view kCodeContentTypeJson = "CONTENT_TYPE_JSON";
inline constexpr std::string_view kCodeHostNotAllowed = "HOST_NOT_ALLOWED";
// Limits pairing attempts alone; the next code is for requests in general, and each has its own
// message.
inline constexpr std::string_view kCodePairRateLimit = "PAIR_RATE_LIMIT";
inline constexpr std::string_view kCodeRateLimit = "VEVERUV_RATE_LIMIT";
// Shared by the general message and the two about failed saves, which follow it in the list of
// messages.
inline constexpr std::string_view kCodeInternal = "INTERNAL";
inline constexpr std::string_view kCodeQueueFull = "QUEUE_FULL";
// The scale is not connected; the next code is for one that gave no reading.
inline constexpr std::string_view kCodeScaleOffline = "SCALE_OFFLINE";
inline constexpr std::string_view kCodeScaleNoReading = "SCALE_NO_READING";

// The messages, in the order of the codes above.
inline constexpr std::string_view kMsgInvalidBody = "Faltan datos o hay datos inválidos en la petición.";
inline constexpr std::string_view kMsgConfigInvalid = "Hay ajustes inválidos.";
inline constexpr std::string_view kMsgConfigVersion = "Versión de configuración desconocida.";
inline constexpr std::string_view kMsgHeaderRequired = "Falta el encabezado X-Kavri-Veveruv.";
inline constexpr std::string_view kMsgNotPaired = "Este navegador no está emparejado con Kavri Veveruv.";
inline constexpr std::string_view kMsgBadSignature = "La firma de la petición no es válida.";
inline constexpr std::string_view kMsgClock =
    "La hora de esta PC no coincide con la del navegador. Revisa la fecha y hora de Windows.";
inline constexpr std::string_view kMsgReplay = "Esta petición ya se usó.";
inline constexpr std::string_view kMsgOriginNotAllowed = "Origen no permitido.";
inline constexpr std::string_view kMsgOriginMismatch = "Esta llave se emparejó desde otra página.";
inline constexpr std::string_view kMsgPairDenied = "No se permitió el acceso a este equipo.";
inline constexpr std::string_view kMsgNotFound = "Esa ruta no existe en Kavri Veveruv.";
// Two wordings for the one code JOB_NOT_FOUND, for reading a job and for retrying it, so a client
// should decide by the code and not by the text.
inline constexpr std::string_view kMsgJobNotFoundRead = "Ese trabajo no existe en Kavri Veveruv.";
inline constexpr std::string_view kMsgJobNotFoundRetry = "Ese trabajo no existe.";
inline constexpr std::string_view kMsgMethodNotAllowed = "Método no permitido en esta ruta.";
// Quotes the word «Permitir» that the user has to touch on the PC, so the two must be worded
// alike.
inline constexpr std::string_view kMsgPairTimeout =
    "Nadie respondió en Kavri Veveruv. Vuelve a intentarlo y toca «Permitir» en la PC.";
inline constexpr std::string_view kMsgJobBusy = "Ese trabajo todavía se está imprimiendo.";
// The role words are fragments for api_error_role_not_assigned, not whole messages: lower case,
// with no article and no full stop, so that they fit inside its sentence.
inline constexpr std::string_view kRoleWordReceipt = "impresora de facturas";
inline constexpr std::string_view kRoleWordLabel = "impresora de etiquetas";
// The drawer has no device of its own: it hangs from the receipt printer, so the word names that
// printer and says why.
inline constexpr std::string_view kRoleWordDrawer = "impresora de facturas (el cajón va conectado a ella)";
inline constexpr std::string_view kMsgScaleBusy = "Kavri Veveruv está buscando la balanza. Espera a que termine.";
inline constexpr std::string_view kMsgScaleNotConfigured = "No hay balanza configurada en Kavri Veveruv.";
inline constexpr std::string_view kMsgPairBusy = "Ya hay una solicitud de permiso abierta en Kavri Veveruv.";
// The 10 is plain text that follows no constant, so a change of the limit must be made here too.
inline constexpr std::string_view kMsgPairLimit =
    "Este equipo ya tiene 10 navegadores emparejados. Quita uno en Ajustes de Kavri Veveruv.";
inline constexpr std::string_view kMsgBodyTooLarge = "La petición es demasiado grande.";
inline constexpr std::string_view kMsgContentTypeJson =
    "La petición debe ser JSON (Content-Type: application/json).";
inline constexpr std::string_view kMsgHostNotAllowed = "Host no permitido.";
inline constexpr std::string_view kMsgPairRateLimit = "Demasiados intentos de emparejar. Espera un minuto.";
inline constexpr std::string_view kMsgRateLimit = "Demasiadas peticiones; espera un momento.";
inline constexpr std::string_view kMsgInternal = "Error interno de Kavri Veveruv.";
// Ends in a colon and a space because the cause is appended to it; it is not a complete message by
// itself.
inline constexpr std::string_view kMsgJobSavePrefix = "No se pudo guardar el trabajo en el disco: ";
inline constexpr std::string_view kMsgPairSave = "No se pudo guardar el permiso.";
inline constexpr std::string_view kMsgQueueFull =
    "La cola de Kavri Veveruv está llena; espera a que salgan los trabajos.";
inline constexpr std::string_view kMsgScaleOffline = "La balanza no está conectada.";
inline constexpr std::string_view kMsgScaleNoReading =
    "La balanza no respondió. Revisa el cable y que esté encendida.";

// INVALID_FIELD messages, by field.
inline constexpr std::string_view kMsgFieldJobId = "El jobId debe ser un UUID.";
// The numbers in these field messages are literal text as well: they must match the checks that
// raise them, or the user is told a range that does not hold.
inline constexpr std::string_view kMsgFieldWidthDots = "El ancho debe ser 384 o 576 puntos.";
// Receipts and labels have different upper bounds for copies, so the text depends on the kind of
// job: 20 copies is within the label range but beyond the receipt one.
inline constexpr std::string_view kMsgFieldCopiesReceipt = "Las copias van de 1 a 5.";
inline constexpr std::string_view kMsgFieldCopiesLabel = "Las copias van de 1 a 100.";
inline constexpr std::string_view kMsgFieldWidthMm = "El ancho de la etiqueta va de 10 a 120 mm.";
inline constexpr std::string_view kMsgFieldHeightMm = "El alto de la etiqueta va de 10 a 250 mm.";
inline constexpr std::string_view kMsgFieldDpi = "La resolución debe ser 203 o 300 dpi.";
inline constexpr std::string_view kMsgFieldPin = "El pin del cajón debe ser 2 o 5.";
// The three image messages tell apart text that is not base64, an image that is too large and data
// that is not PNG.
inline constexpr std::string_view kMsgImageNotBase64 = "La imagen no viene en base64.";
// Also the print worker's text for an image beyond its decoding limits.
inline constexpr std::string_view kMsgImageTooLarge = "La imagen es demasiado grande.";
inline constexpr std::string_view kMsgImageNotPng = "La imagen debe ser PNG.";
// This refusal is about the printer's role on this station, the next about whether it is
// installed, and the third about queues that are not of Windows.
inline constexpr std::string_view kMsgPurgeNotRolePrinter =
    "Esa impresora no es de facturas ni de etiquetas en este equipo.";
inline constexpr std::string_view kMsgPurgeNotInstalled = "Esa impresora no está instalada en esta PC.";
inline constexpr std::string_view kMsgPurgeOnlyWindows = "Solo las colas de Windows se pueden limpiar.";
inline constexpr std::string_view kMsgListenNotCom = "Ese no es un puerto serie (COM).";
// A COM port can be valid and still be refused: one that belongs to a printer is not searched for
// the scale.
inline constexpr std::string_view kMsgListenPrinterPort =
    "Ese puerto es de una impresora; ahí no se busca la balanza.";
inline constexpr std::string_view kMsgFieldOrigin = "El origen no coincide con el de la página.";
inline constexpr std::string_view kMsgFieldStoreName = "Falta el nombre de la tienda.";
inline constexpr std::string_view kMsgFieldTerminalName = "El nombre de la caja no es válido.";
inline constexpr std::string_view kMsgFieldStoreId = "El identificador de la tienda no es válido.";
// The general refusal of a key; the next two say what is wrong with it, its encoding or its type.
inline constexpr std::string_view kMsgKeyInvalid = "La llave no es válida.";
inline constexpr std::string_view kMsgKeyNotBase64 = "La llave no viene en base64.";
// Asks for the key in its SPKI wrapping, which names the algorithm and curve; a bare curve point
// is not in that form.
inline constexpr std::string_view kMsgKeyNotP256 = "La llave debe ser ECDSA P-256 (SPKI).";
// The keyId is tied to the key sent, so one that is well formed but belongs to another key gets
// this message.
inline constexpr std::string_view kMsgFieldKeyId = "El keyId no corresponde a la llave.";

}  // namespace kv
