/*
 * Small operating-system and text helpers: error texts, reading a descriptor to its end, strict
 * UTF-8 checking, Unicode white-space trimming and environment lookup. env_text chains
 * is_valid_utf8 and is_blank (through trim_white), so a variable that is not valid UTF-8 or holds
 * only white space counts as unset. white_suffix reuses white_prefix on short tails of the text,
 * so both ends of trim_white recognise the same characters.
 */
#include "sys_util.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pavo_local_session {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  // If the call gives no text, the numeric error is used.
  return text ? std::string(text) : "error " + std::to_string(err);
}

pavo::Result<std::string> read_to_end(int fd) {
  std::string content;
  char buf[16384];
  for (;;) {
    // The loop reads until end of file; an empty file yields an empty string.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read broken by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return pavo::fail(os_error_text(errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    // Only lead bytes that can start a valid sequence are accepted. C0 and C1 would only encode
    // overlong two-byte forms, 80 to BF are continuation bytes, and F5 and above start values past
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // At least extra bytes must follow the lead. For example, an E9 lead followed by one more byte
    // leaves end - p at 2, which equals extra, so the text is refused.
    if (end - p <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Overlong three- and four-byte forms, and values past U+10FFFF, are refused; the lead-byte
    // range already rules out overlong two-byte forms.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    p += extra + 1;
  }
  return true;
}

namespace {

// Length of the Unicode white-space character that starts `s`, or 0.
std::size_t white_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // ASCII space and tab through carriage return (0x09 to 0x0D).
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
      starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t white_suffix(std::string_view s) {
  // A tail counts only if white_prefix consumes all of it. For a multi-byte character, the
  // one-byte tail is a continuation byte that white_prefix rejects, so the loop moves on to the
  // longer tails.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (white_prefix(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_white(std::string_view text) {
  while (std::size_t n = white_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_suffix(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  // The returned value keeps any white space around it; trimming only decides whether the variable
  // counts as set.
  if (!is_valid_utf8(text) || is_blank(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace pavo_local_session
