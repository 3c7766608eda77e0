#pragma once
// The page's requests to the daemon go out only on connections whose far end is a program of
// this user: any other program on the GUI address (another user's that took it while the daemon
// was down, say) gets none of them, neither the GUI session token nor a list request nor a mail.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "desktop_instance.hpp"
#include "devtools_proxy/peer_uid.hpp"
#include "window_shell/request_guard.hpp"

namespace mail_desktop_bridge {

// The words for a GUI address (`endpoint` in socket-address form) held by a program that is not
// this user's daemon: of the user `uid`, or of an unknown owner. The health check says the same.
std::string endpoint_not_ours(std::string_view endpoint, std::optional<uid_t> uid);

// The words for a daemon of this user at `endpoint` that did not take a connection in time.
std::string daemon_did_not_answer(std::string_view endpoint);

// What becomes of a connection to the daemon at `endpoint` whose far end belongs to `owner`
// (none: the owner cannot be found), given this user's id: it carries the page's requests when
// the far end is this user's; otherwise it carries nothing and the requests are refused with the
// words above.
window_shell::GuardVerdict judge_daemon_connection(std::string_view endpoint, std::optional<uid_t> owner, uid_t ours);
// The same for the far end as the kernel showed it: one still waiting in our daemon's queue
// when the wait ran out is refused as not answering in time; one that ended before any program
// took it fails as a refused connection does.
window_shell::GuardVerdict judge_daemon_connection(std::string_view endpoint, const window_shell::devtools_proxy::FarEnd& far_end,
                                                   uid_t ours);

// The guard of the page's requests to the daemon at `address`: it asks the kernel who holds the
// far end of each connection the shell opens there, before a byte is sent on it, waiting up to
// `accept_wait` for a daemon of ours that has not taken the connection yet (busy, or stopped). A
// connection slow to be made is refused at once when another user's program listens there.
window_shell::RequestGuard daemon_request_guard(const desktop_instance::GuiAddress& address,
                                                std::chrono::milliseconds accept_wait = window_shell::kQuietLimit);

}  // namespace mail_desktop_bridge
