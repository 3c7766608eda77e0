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
// The largest message a page may send, well below what the browser's pipe carries (100 MB), so
// that neither the message nor its answer can break the pipe. The page's own script refuses
// larger ones before sending; one that arrives anyway is refused unread.
inline constexpr std::size_t kMaxPageMessage = 32u * 1024 * 1024;
// No command has a longer name; a longer one is refused without being repeated.
inline constexpr std::size_t kMaxCommandName = 256;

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
