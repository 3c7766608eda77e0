#pragma once
// Reading one message that the page posts through the shell's binding. Page text is hostile:
// nothing here throws, recurses on the page's nesting or lets a message with an id go unanswered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_depth.hpp"

namespace window_shell {

// Arguments nested deeper than this are refused before anything copies them.
inline constexpr int kMaxArgsDepth = kMaxJsonDepth;

struct BindingMessage {
  // The page's request id; without one the message cannot be answered and is dropped.
  std::optional<std::int64_t> id;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  // Not empty: the request is refused with this message.
  std::string error;
};

[[nodiscard]] BindingMessage read_binding_message(std::string_view payload);

// What becomes of an unpaired surrogate escape (\ud800) inside a JSON string.
enum class Unpaired {
  replace,  // U+FFFD
  as_text,  // the six characters themselves ("\\ud800"), for a reader further on to judge
};

// JSON text with each invalid UTF-8 sequence replaced by U+FFFD and each unpaired surrogate
// escape treated as `unpaired` says; the rest is left as it is.
[[nodiscard]] std::string repair_json_text(std::string_view text, Unpaired unpaired = Unpaired::replace);

}  // namespace window_shell
