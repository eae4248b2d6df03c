#include "app/commands/command_call.h"

#include <fmt/format.h>

#include "app/app.h"

namespace kv {

namespace {

// Reads the value text with `read` and nothing after it; the reader's
// complaint when it fails.
template <class Read>
std::optional<std::string> complaint_of(std::string_view text, Read read) {
  json_detail::Parser p(text);
  if (read(p) && p.finish()) return std::nullopt;
  return p.error().text();
}

}  // namespace

Answer answer_json(const Json& value) { return write_json(value); }
Answer answer_ordered(const OrderedJson& value) { return write_json_ordered(value); }
Answer answer_null() { return std::string("null"); }
Answer answer_bool(bool value) { return std::string(value ? "true" : "false"); }
Answer answer_failure(std::string text) { return std::unexpected(std::move(text)); }

std::string command_not_found_text(std::string_view name) {
  return fmt::format("No existe el comando «{}».", name);
}

std::string argument_error_text(std::string_view key, std::string_view command, std::string_view complaint) {
  return fmt::format("Argumento «{}» no válido en «{}»: {}", key, command, complaint);
}

std::string internal_error_text(std::string_view what) { return fmt::format("Error interno: {}", what); }

std::string state_not_registered_text(std::string_view command) {
  return fmt::format("El estado de la aplicación no está registrado para «{}».", command);
}

std::expected<CommandMessage, std::string> parse_command_message(std::string_view json_text) {
  OrderedJson message = OrderedJson::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::unexpected(std::string(kMsgBadMessage));
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected(std::string(kMsgBadMessage));
  CommandMessage call;
  call.name = cmd->get<std::string>();
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (args->is_object()) {
      call.args = std::move(*args);
    } else {
      call.raw_payload = true;
    }
  }
  return call;
}

std::expected<std::shared_ptr<AppState>, std::string> app_state_arg(const App& app, std::string_view command) {
  auto state = app.state();
  if (!state) return std::unexpected(state_not_registered_text(command));
  return state;
}

AppState& CommandContext::state() {
  if (!state_) {
    auto state = app_state_arg(app_, name());
    if (!state) throw CommandFailure(state.error());
    state_ = std::move(*state);
  }
  return *state_;
}

std::string CommandContext::value_text(std::string_view key) const {
  if (message_.raw_payload) throw CommandFailure(argument_error_text(key, name(), kComplaintNotObject));
  const auto it = message_.args.find(key);
  if (it == message_.args.end()) throw CommandFailure(argument_error_text(key, name(), kComplaintMissingKey));
  return write_json_ordered(*it);
}

std::string CommandContext::text(std::string_view key) const {
  std::string out;
  if (auto bad = complaint_of(value_text(key), [&out](json_detail::Parser& p) { return p.read_text(out); })) {
    throw CommandFailure(argument_error_text(key, name(), *bad));
  }
  return out;
}

bool CommandContext::boolean(std::string_view key) const {
  bool out = false;
  if (auto bad = complaint_of(value_text(key), [&out](json_detail::Parser& p) { return p.read_boolean(out); })) {
    throw CommandFailure(argument_error_text(key, name(), *bad));
  }
  return out;
}

std::optional<std::string> CommandContext::optional_text(std::string_view key) const {
  if (message_.raw_payload) throw CommandFailure(argument_error_text(key, name(), kComplaintNotObject));
  const auto it = message_.args.find(key);
  if (it == message_.args.end() || it->is_null()) return std::nullopt;
  return text(key);
}

}  // namespace kv
