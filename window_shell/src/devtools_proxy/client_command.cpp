/*
 * Parses one client message with a depth bound and checks it in a fixed order: a JSON object, an
 * integer id, a string method, then the depth.
 */
#include "devtools_proxy/client_command.hpp"

#include "json_depth.hpp"

namespace window_shell::devtools_proxy {

ClientCommand read_client_command(std::string_view text) {
  using nlohmann::json;
  ClientCommand command;
  // Returns the command with id and method as far as they were read, so a refusal can still be
  // answered with the id.
  auto refuse = [&command](int code, std::string message) {
    command.error_code = code;
    command.error = std::move(message);
    return std::move(command);
  };
  BoundedJson read = parse_bounded_json(text);
  json& message = read.value;
  if (message.is_discarded() || !message.is_object()) return refuse(-32700, "Message must be a valid JSON");
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return refuse(-32600, "Message must have integer 'id' property");
  command.id = *id;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string())
    return refuse(-32600, "Message must have string 'method' property");
  command.method = method->get<std::string>();
  // Checked after id and method, so a too-deep command is refused under its own id.
  if (read.too_deep)
    return refuse(-32600, "Message must not be nested " + depth_limit_text() + " deep");
  // Session and params are moved out of the parsed value, not copied.
  if (auto session = message.find("sessionId"); session != message.end()) command.session = std::move(*session);
  if (auto params = message.find("params"); params != message.end()) command.params = std::move(*params);
  return command;
}

}  // namespace window_shell::devtools_proxy
