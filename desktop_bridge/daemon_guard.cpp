#include "daemon_guard.hpp"

#include <unistd.h>

#include "devtools_proxy/peer_uid.hpp"

namespace mail_desktop_bridge {

std::string endpoint_not_ours(std::string_view endpoint, std::optional<uid_t> uid) {
  const std::string at = "selected GUI endpoint " + std::string(endpoint);
  if (uid)
    return at + " belongs to a program of another user (uid " + std::to_string(*uid) +
           "), not to this user's Mail daemon; choose a free MAIL_MCP_GUI_HTTP_ADDR";
  return at + " cannot be confirmed as this user's Mail daemon (its owner is unknown); choose a free "
              "MAIL_MCP_GUI_HTTP_ADDR";
}

std::string daemon_did_not_answer(std::string_view endpoint) {
  return "this user's Mail daemon at " + std::string(endpoint) + " did not answer in time; it may be busy or stopped";
}

window_shell::GuardVerdict judge_daemon_connection(std::string_view endpoint, std::optional<uid_t> owner, uid_t ours) {
  if (owner == ours) return {window_shell::GuardVerdict::Kind::go_on, {}};
  return {window_shell::GuardVerdict::Kind::refused, endpoint_not_ours(endpoint, owner)};
}

window_shell::GuardVerdict judge_daemon_connection(std::string_view endpoint, const window_shell::devtools_proxy::FarEnd& far_end,
                                                   uid_t ours) {
  using Kind = window_shell::devtools_proxy::FarEnd::Kind;
  switch (far_end.kind) {
    case Kind::owned: return judge_daemon_connection(endpoint, far_end.uid, ours);
    case Kind::queued: return {window_shell::GuardVerdict::Kind::refused, daemon_did_not_answer(endpoint)};
    case Kind::ended: return {window_shell::GuardVerdict::Kind::unreachable, {}};
    case Kind::closing:
    case Kind::unknown: break;
  }
  return judge_daemon_connection(endpoint, std::nullopt, ours);
}

window_shell::RequestGuard daemon_request_guard(const desktop_instance::GuiAddress& address,
                                                std::chrono::milliseconds accept_wait) {
  std::string endpoint = address.to_string();
  // The origin as the browser writes the page's base URL: the default port is left out.
  std::string origin = "http://" + (address.port == 80 ? endpoint.substr(0, endpoint.rfind(':')) : endpoint);
  window_shell::RequestGuard guard{std::move(origin), address.ip_text(), address.port, [endpoint, accept_wait](int fd) {
                                     return judge_daemon_connection(
                                         endpoint, window_shell::devtools_proxy::far_end_of(fd, accept_wait), ::geteuid());
                                   }};
  // A connection that is slow to be made (a full queue drops its first packet) is refused at once
  // only when another user's program listens there; our daemon's is waited for, and with nothing
  // listening the attempt fails on its own.
  guard.admit_attempt = [endpoint, ip = guard.ip, port = guard.port](int fd) {
    const auto far_end = window_shell::devtools_proxy::far_end_of_attempt(fd, ip, port);
    if (far_end.kind != window_shell::devtools_proxy::FarEnd::Kind::owned) return window_shell::GuardVerdict{};
    return judge_daemon_connection(endpoint, far_end.uid, ::geteuid());
  };
  return guard;
}

}  // namespace mail_desktop_bridge
