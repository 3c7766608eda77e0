#pragma once
// Small helpers shared by the session library's files: descriptors, OS error texts, UTF-8 and
// white space, environment variables.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pavo_local_session {

// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// The operating system's text for an errno value.
[[nodiscard]] std::string os_error_text(int err);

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
