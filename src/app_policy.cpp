#include "app_policy.hpp"

namespace run {

std::string app_content_security_policy(const desktop_instance::GuiAddress& daemon) {
  // The browser matches no IPv6 address in a policy: a daemon on one is let in by its scheme.
  const std::string address = daemon.to_string();
  const std::string daemon_source = address.starts_with("[") ? "http:" : "http://" + address;
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' http: https:; "
         "img-src 'self' data: blob: cid: http: https:; "
         "font-src 'self' data: http: https:; "
         "connect-src 'self' " + daemon_source + "; "
         "frame-src 'none'; worker-src 'none'; object-src 'none'; manifest-src 'none'; "
         "base-uri 'none'; form-action 'self'";
}

}  // namespace run
