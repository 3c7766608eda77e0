#include "issuer_owner.hpp"

#include <memory>

#include "auth_client.hpp"
#include "devtools_proxy/peer_uid.hpp"
#include "http.hpp"

namespace pavo_session {

pavo::runtime::Task<std::optional<std::string>> issuer_held_by_another_user(std::string issuer,
                                                                            std::chrono::milliseconds accept_wait) {
  namespace http = pavo_local_session::http;
  using window_shell::devtools_proxy::ServerOwner;
  if (!http::loopback_url(issuer)) co_return std::nullopt;
  auto owner = std::make_shared<ServerOwner>();
  http::Request probe;
  probe.url = issuer + "/oauth2/authorize";
  probe.bypass_proxy = true;
  probe.connect_timeout = accept_wait;
  probe.total_timeout = accept_wait + std::chrono::seconds(1);
  // Looked at as every request to the service is, and then left without a byte, ours or not.
  probe.admit = [look = window_shell::devtools_proxy::admit_only_ours(owner, accept_wait)](
                    const std::string& server_ip, int server_port, const std::string& our_ip, int our_port) {
    look(server_ip, server_port, our_ip, our_port);
    return false;
  };
  // A connection slow to be made (another user's program whose queue is full) is judged too.
  probe.admit_attempt = window_shell::devtools_proxy::admit_attempt_only_ours(owner);
  auto job = [probe = std::move(probe)] { return http::send(probe); };
  (void)co_await pavo::runtime::run_blocking(std::move(job));
  if (!owner->not_ours()) co_return std::nullopt;
  co_return pavo_local_session::auth::not_ours_message(*owner);
}

}  // namespace pavo_session
