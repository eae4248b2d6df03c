// One call of the window's page: the command's name, its argument object
// and the route of its one answer, with the readers of its arguments and
// the texts of the bridge's own failures.
//
//   Answer body(CommandContext& c) {
//     AppState& state = c.state();           // first, before the arguments
//     std::string id = c.text("jobId");      // in the command's table order
//     return answer_null();
//   }
//
// A reader that cannot give its argument throws CommandFailure with the
// bridge's argument error; the runner (dispatch.h) catches it and answers
// the text, so no body runs on a bad argument. Nothing of this is thrown
// out of the commands library.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

namespace kv {

class App;
class AppState;

// The answer of a command: its value as compact JSON text, or the failure
// text that the page shows unchanged.
using Answer = std::expected<std::string, std::string>;

[[nodiscard]] Answer answer_json(const Json& value);            // keys in byte order
[[nodiscard]] Answer answer_ordered(const OrderedJson& value);  // keys as added
[[nodiscard]] Answer answer_null();
[[nodiscard]] Answer answer_bool(bool value);
[[nodiscard]] Answer answer_failure(std::string text);

// The route back to the page: takes exactly one answer, on the main thread.
// ok = true with the answer's JSON text, ok = false with a failure text.
using CommandReply = std::function<void(bool ok, std::string text)>;

// The bridge's own failure texts.
[[nodiscard]] std::string command_not_found_text(std::string_view name);
[[nodiscard]] std::string argument_error_text(std::string_view key, std::string_view command,
                                              std::string_view complaint);
inline constexpr std::string_view kComplaintMissingKey = "falta la clave";
inline constexpr std::string_view kComplaintNotObject = "los argumentos no son un objeto JSON";
[[nodiscard]] std::string internal_error_text(std::string_view what);
[[nodiscard]] std::string state_not_registered_text(std::string_view command);
inline constexpr std::string_view kMsgBadMessage = "El mensaje de la ventana no es un comando.";

// What a call carries besides its reply. `args` is the argument object;
// `raw_payload` marks a payload that is not one (no argument can be read
// from it).
struct CommandMessage {
  std::string name;
  OrderedJson args = OrderedJson::object();
  bool raw_payload = false;
};

// The page posts {"cmd": name, "args": object}; "args" may be left out
// (no arguments). Fails with kMsgBadMessage when the text is not such an
// object with a text "cmd".
[[nodiscard]] std::expected<CommandMessage, std::string> parse_command_message(std::string_view json_text);

// A failure that ends the call before or inside the body, with its text.
class CommandFailure : public std::runtime_error {
 public:
  explicit CommandFailure(const std::string& text) : std::runtime_error(text) {}
};

// The call as a body sees it. Readers throw CommandFailure (see above).
class CommandContext {
 public:
  CommandContext(App& app, CommandMessage message) : app_(app), message_(std::move(message)) {}

  [[nodiscard]] App& app() const { return app_; }
  [[nodiscard]] const std::string& name() const { return message_.name; }

  // The registered AppState (app_state_arg); kept for the rest of the call.
  [[nodiscard]] AppState& state();

  // A required JSON string.
  [[nodiscard]] std::string text(std::string_view key) const;
  // A required true or false.
  [[nodiscard]] bool boolean(std::string_view key) const;
  // A JSON string, or none when the key is absent or null.
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  // A required record, read strictly by its schema from the value's text.
  template <class T>
  [[nodiscard]] T record(std::string_view key, const RecordSchema<T>& schema) const {
    auto read = read_json(value_text(key), schema);
    if (!read) throw CommandFailure(argument_error_text(key, name(), read.error().text()));
    return std::move(*read);
  }

 private:
  // The compact text of the key's value; fails for a missing key or a raw
  // payload.
  [[nodiscard]] std::string value_text(std::string_view key) const;

  App& app_;
  CommandMessage message_;
  std::shared_ptr<AppState> state_;
};

// The AppState registered with the application, or the failure for a
// state that never was.
[[nodiscard]] std::expected<std::shared_ptr<AppState>, std::string> app_state_arg(const App& app,
                                                                                  std::string_view command);

}  // namespace kv
