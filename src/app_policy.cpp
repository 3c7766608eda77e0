#include "app_policy.hpp"

namespace run {

std::string app_content_security_policy(const desktop_instance::GuiAddress& daemon) {
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' http: https:; "
         "img-src 'self' data: blob: cid: http: https:; "
         "font-src 'self' data: http: https:; "
         "connect-src 'self' http://" + daemon.to_string() + "; "
         "frame-src 'none'; worker-src 'none'; object-src 'none'; manifest-src 'none'; "
         "base-uri 'none'; form-action 'self'";
}

}  // namespace run
