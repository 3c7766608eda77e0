#pragma once
// Small helpers shared by the session library's files: OS error texts, UTF-8 and white space,
// environment variables.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pavo/result.hpp"
#include "pavo/unique_fd.hpp"

namespace pavo_local_session {

using pavo::UniqueFd;

// The operating system's text for an errno value.
[[nodiscard]] std::string os_error_text(int err);

// Reads `fd` from its current position to its end; the error is the OS error's text.
[[nodiscard]] pavo::Result<std::string> read_to_end(int fd);

// Text used when bytes that should be UTF-8 are not.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` without Unicode white space at either end.
[[nodiscard]] std::string_view trim_white(std::string_view text);

// Empty once white space at both ends is removed.
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_white(text).empty(); }

// The value of an environment variable when it is set, valid UTF-8 and not blank; untrimmed.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace pavo_local_session
