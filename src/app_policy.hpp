#pragma once
// The Content-Security-Policy of the app's documents: scripts only from the app's own origin
// (no inline script, no eval, no speculation rules), requests only to the app and the daemon,
// no frames but the mail body's own document (which brings its own, stricter policy; images,
// styles and fonts from the network are left to that policy, which allows them only when the
// user does).
#include <string>

#include "desktop_instance.hpp"

namespace run {

[[nodiscard]] std::string app_content_security_policy(const desktop_instance::GuiAddress& daemon);

}  // namespace run
