#pragma once
// The shell's page scripts, compiled into the library from window_shell/scripts/.
#include <string_view>

namespace window_shell {

std::string_view global_api_script();    // global-api.js
std::string_view opener_api_script();    // opener-api.js
std::string_view opener_links_script();  // opener-links.js

}  // namespace window_shell
