#pragma once
// The page's requests to the daemon go out only while a program of this user listens on the
// GUI address: any other program there (another user's that took the address while the daemon
// was down, say) gets none of them, neither the GUI session token nor a list request nor a mail.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_instance.hpp"
#include "window_shell/request_guard.hpp"

namespace mail_desktop_bridge {

// The words for a GUI address (`endpoint` in socket-address form) held by a program that is not
// this user's daemon: of the user `uid`, or of an unknown owner. The health check says the same.
std::string endpoint_not_ours(std::string_view endpoint, std::optional<uid_t> uid);

// What becomes of a request to the daemon at `endpoint`, given who listens there (none: nothing
// does; an error: the owner cannot be found) and this user's id: it goes out to a listener of
// this user; fails as a refused connection when nothing listens; is refused with the words above
// otherwise.
window_shell::GuardVerdict judge_daemon_request(std::string_view endpoint,
                                                const std::expected<std::optional<uid_t>, std::string>& listener,
                                                uid_t ours);

// The guard of the page's requests to the daemon at `address`: it asks the kernel who listens
// there before every request.
window_shell::RequestGuard daemon_request_guard(const desktop_instance::GuiAddress& address);

}  // namespace mail_desktop_bridge
