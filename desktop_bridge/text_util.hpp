#pragma once
// Text helpers of the daemon bridge.
#include <string>
#include <string_view>

namespace mail_desktop_bridge {

// Without Unicode white space at either end (the same test as everywhere else in the shell).
std::string_view trim(std::string_view text);

}  // namespace mail_desktop_bridge
