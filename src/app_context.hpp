#pragma once
// The application context generated at build time from config/ and the web build.
#include "window_shell/context.hpp"

namespace pavo_mail::run {

// Builds the context: configuration, window, embedded assets, script hashes, icon, access list.
// A large constant structure; called on its own thread with an 8 MiB stack.
window_shell::Context inner();

}  // namespace pavo_mail::run
