#pragma once
// Reading JSON from someone we do not trust (the page, a debugging-port client) without letting
// its nesting reach anything that recurses: the reader keeps its own nesting on the heap, and
// containers deeper than the limit are left out before they are built.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace window_shell {

// Deepest container level kept, the outermost value being level 0.
inline constexpr int kMaxJsonDepth = 128;

struct BoundedJson {
  nlohmann::json value;   // discarded when the text is not JSON
  bool too_deep = false;  // containers deeper than the limit were left out
};

[[nodiscard]] BoundedJson parse_bounded_json(std::string_view text, int max_depth = kMaxJsonDepth);

// "more than 128 levels"
[[nodiscard]] std::string depth_limit_text(int max_depth = kMaxJsonDepth);

}  // namespace window_shell
