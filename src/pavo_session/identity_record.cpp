// The identity record handed to the page, and the wall clock.
#include "identity_cache.hpp"

namespace pavo_session {

nlohmann::ordered_json to_json(const PavoIdentity& identity) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["email"] = identity.email;
  out["name"] = identity.name;
  out["username"] = identity.username;
  out["sub"] = identity.sub;
  out["expires_at"] = identity.expires_at;
  return out;
}

std::int64_t now_ms() { return pavo_local_session::chrono_now_ms(); }

}  // namespace pavo_session
