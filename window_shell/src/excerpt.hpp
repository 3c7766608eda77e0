#pragma once
// How a message shows text that a page sent: whole when it is short, otherwise only its
// beginning and its size, so that a refusal never sends back what was too much to take.
#include <cstddef>
#include <string>
#include <string_view>

namespace window_shell {

inline constexpr std::size_t kExcerptBytes = 120;

// Where a text of more than `limit` bytes is cut: at most `limit` bytes, never inside a UTF-8
// sequence; the whole size when it is not longer.
inline std::size_t excerpt_cut(std::string_view text, std::size_t limit = kExcerptBytes) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// What follows the beginning of a cut text: "…" and the whole size.
inline std::string excerpt_tail(std::size_t whole_size) { return "\u2026 (" + std::to_string(whole_size) + " bytes)"; }

// `text` itself when it has at most `limit` bytes, else its beginning and its size, as in
// "abc… (110000000 bytes)".
inline std::string excerpt(std::string_view text, std::size_t limit = kExcerptBytes) {
  std::size_t cut = excerpt_cut(text, limit);
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + excerpt_tail(text.size());
}

}  // namespace window_shell
