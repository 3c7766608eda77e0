#pragma once
// A reader for http and https URLs after the rules browsers use: scheme and host lower-cased,
// IPv4 hosts in any of their numeric spellings written as dotted decimal, "." and ".." path
// segments resolved, backslashes read as slashes, the scheme's default port dropped.
// Only what sign-in needs: other schemes and hosts outside ASCII do not parse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pavo_session {

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;  // as serialised: lower-case name, dotted IPv4, or [IPv6]
  std::optional<std::uint16_t> port;  // absent when none was given or it was the default
  std::string path;                   // always begins with "/"
  std::optional<std::string> query;   // without "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;

  [[nodiscard]] std::string serialize() const;
};

// Reads an absolute http(s) URL; nullopt when it is not one.
[[nodiscard]] std::optional<WebUrl> parse_web_url(std::string_view input);

// The pairs of an application/x-www-form-urlencoded text ("+" is a blank, %XX decoded,
// invalid UTF-8 replaced), in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace pavo_session
