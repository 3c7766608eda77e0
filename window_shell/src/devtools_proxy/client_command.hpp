#pragma once
// One command a debugging-port client sent, read as the browser's own endpoint reads it: a JSON
// object with an integer id and a string method. Client text is not trusted: nothing here
// throws, and nesting deeper than the page's messages may have is refused before anything
// copies or writes it out.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace window_shell::devtools_proxy {

struct ClientCommand {
  nlohmann::json id;                       // null when the message has none that can be answered
  std::string method;
  std::optional<nlohmann::json> session;   // "sessionId" as sent, when present
  std::optional<nlohmann::json> params;    // "params" as sent, when present
  // Not 0: the command is refused with this protocol error (answered with `id` when it has one).
  int error_code = 0;
  std::string error;
};

[[nodiscard]] ClientCommand read_client_command(std::string_view text);

}  // namespace window_shell::devtools_proxy
