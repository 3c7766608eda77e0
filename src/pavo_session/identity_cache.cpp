// The process-wide verified-identity cache.
#include "identity_cache.hpp"

#include <openssl/evp.h>

#include <mutex>

#include "sys_util.hpp"

namespace pavo_session {
namespace {

using pavo_local_session::PavoSession;

// Holds one verified entry for the whole process. Once broken is set, nothing here resets it.
struct Cache {
  std::mutex mutex;
  std::optional<VerifiedSession> entry;
  bool broken = false;  // an operation failed part-way while holding the mutex
};

// The function-local static is created once, on first use, and C++ makes that first use
// thread-safe.
Cache& VERIFIED() {
  static Cache cache;
  return cache;
}

// Each part gets an 8-byte big-endian length before it, so part boundaries stay unambiguous:
// ("ab","c") and ("a","bc") hash differently. Example: a 3-byte part gets seven zero bytes, then
// 0x03.
void append_part(std::string& out, std::string_view part) {
  std::uint64_t size = part.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  out.append(part);
}

}  // namespace

Fingerprint fingerprint(const PavoSession& session) {
  std::string input;
  // 64 covers the four 8-byte length prefixes plus the digits of the expiry time.
  input.reserve(64 + session.iss.size() + session.sub.size() + session.access_token.size());
  append_part(input, session.iss);
  append_part(input, session.sub);
  append_part(input, session.access_token);
  append_part(input, std::to_string(session.expires_at));
  Fingerprint out{};
  unsigned int size = 0;
  // The length check ensures the whole digest array was filled; any failure throws and never
  // returns a partial digest.
  if (EVP_Digest(input.data(), input.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  return out;
}

// Version 1, the exact issuer, a non-blank subject, a non-empty access token and no expiry yet.
bool valid_local_session(const PavoSession& session, std::string_view issuer) {
  return session.v == 1 && session.iss == issuer && !pavo_local_session::is_blank(session.sub) &&
         !session.access_token.empty() && !session.is_expired();
}

bool valid_local_session(const PavoSession& session) {
  return valid_local_session(session, pavo_local_session::auth::default_context().issuer);
}

std::optional<PavoIdentity> cached_identity(const PavoSession& session,
                                            std::chrono::steady_clock::time_point now) {
  Cache& cache = VERIFIED();
  std::lock_guard lock(cache.mutex);
  if (cache.broken || !cache.entry) return std::nullopt;
  // An expired entry is ignored but kept; the next remember overwrites it.
  if (now - cache.entry->verified_at > CACHE_LIFETIME) return std::nullopt;
  try {
    // Any change to the issuer, subject, token or expiry gives a different digest, and the cached
    // identity is no longer served.
    if (fingerprint(session) != cache.entry->fingerprint) return std::nullopt;
    return cache.entry->identity;
  } catch (...) {
    cache.broken = true;
    return std::nullopt;
  }
}

std::optional<PavoIdentity> cached_identity(const PavoSession& session) {
  return cached_identity(session, std::chrono::steady_clock::now());
}

pavo::Result<void> remember(const PavoSession& session, const PavoIdentity& identity) {
  return remember(session, identity, std::chrono::steady_clock::now());
}

pavo::Result<void> remember(const PavoSession& session, const PavoIdentity& identity,
                            std::chrono::steady_clock::time_point now) {
  // Hashing is done before taking the lock, and a hashing failure here leaves the cache unbroken.
  Fingerprint print{};
  try {
    print = fingerprint(session);
  } catch (...) {
    return pavo::fail("authentication cache unavailable");
  }
  Cache& cache = VERIFIED();
  std::lock_guard lock(cache.mutex);
  if (cache.broken) return pavo::fail("authentication cache unavailable");
  try {
    // If assignment throws, the entry may be left half-assigned, so the cache is marked broken
    // rather than trusted.
    cache.entry = VerifiedSession{identity, now, print};
  } catch (...) {
    cache.broken = true;
    return pavo::fail("authentication cache unavailable");
  }
  return {};
}

void clear_cache() {
  Cache& cache = VERIFIED();
  std::lock_guard lock(cache.mutex);
  // A broken cache is left as it is; cached_identity returns none for it anyway.
  if (!cache.broken) cache.entry.reset();
}

PavoIdentity identity(const PavoSession& session, const pavo_local_session::auth::UserInfo& info) {
  PavoIdentity out;
  out.email = info.email.value_or("");
  out.username = info.preferred_username.value_or("");
  // The display name falls back to the username when the name is absent or empty.
  out.name = info.name && !info.name->empty() ? *info.name : out.username;
  out.sub = info.sub;
  // The expiry comes from the local session; the user info does not supply one.
  out.expires_at = session.expires_at;
  return out;
}

PavoIdentity identity_of(const PavoSession& session) {
  // Same fallback as identity(): the name if not empty, otherwise the username.
  return PavoIdentity{session.email, session.name.empty() ? session.username : session.name,
                      session.username, session.sub, session.expires_at};
}

// Separate messages: a load failure, no session, an invalid session, and a valid session that has
// no fresh cached identity.
pavo::Result<PavoIdentity> require_authenticated_cached(std::string_view issuer) {
  auto loaded = pavo_local_session::load();
  if (!loaded) return pavo::fail("PAVO session unavailable");
  if (!*loaded) return pavo::fail("PAVO login required");
  if (!valid_local_session(**loaded, issuer)) {
    // Drops the remembered identity once the stored session no longer qualifies.
    clear_cache();
    return pavo::fail("PAVO login required");
  }
  if (auto cached = cached_identity(**loaded)) return std::move(*cached);
  return pavo::fail("PAVO identity must be validated");
}

pavo::Result<PavoIdentity> require_authenticated_cached() {
  return require_authenticated_cached(pavo_local_session::auth::default_context().issuer);
}

}  // namespace pavo_session
