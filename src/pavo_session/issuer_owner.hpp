#pragma once
// Whose program listens at a loopback identity service, asked before the browser is sent there.
#include <chrono>
#include <optional>
#include <string>

#include "pavo/runtime.hpp"

namespace pavo_session {

// With an issuer on the loopback: why its address must not be shown to the browser, found as
// the identity client finds it before a request (the program that holds the connection at the
// far end, waited for up to `accept_wait` while it waits in a queue of ours). The connection
// is closed before a byte is sent. None when the program is this user's, when nothing
// listens there, or when the issuer is not on the loopback.
[[nodiscard]] pavo::runtime::Task<std::optional<std::string>> issuer_held_by_another_user(std::string issuer,
                                                                                            std::chrono::milliseconds accept_wait);

}  // namespace pavo_session
