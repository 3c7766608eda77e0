/*
 * Forwards to the session library's whitespace trim, so both trim alike.
 */
#include "text_util.hpp"

#include "sys_util.hpp"

namespace mail_desktop_bridge {

std::string_view trim(std::string_view text) { return pavo_local_session::trim_white(text); }

}  // namespace mail_desktop_bridge
