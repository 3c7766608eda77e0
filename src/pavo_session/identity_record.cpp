// The identity record handed to the page, and the wall clock.
#include <chrono>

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

std::int64_t now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

}  // namespace pavo_session
