#pragma once
// Text helpers of the daemon bridge.
#include <string>
#include <string_view>

namespace mail_desktop_bridge {

// Without Unicode white space at either end (the same test as everywhere else in the shell).
std::string_view trim(std::string_view text);
// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);
// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace mail_desktop_bridge
