// Refreshing a session's access token at the token endpoint.
#include <array>
#include <limits>

#include "auth.hpp"
#include "sys_util.hpp"

namespace pavo_local_session::auth {
namespace {

// base64url without padding; none on a padding character, a foreign character, an impossible
// length or non-zero trailing bits.
std::optional<std::string> decode_base64url(std::string_view text) {
  // Maps the URL-safe alphabet to 0-63 and everything else, '=' included, to -1, which rejects the
  // whole text.
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Lengths with remainder 2 or 3 leave 12 or 18 bits, one or two whole bytes; remainder 1 leaves
  // 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out of the 32-bit word; since count drops below 8 after each byte, only the
    // low bits still matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // After the loop count is 0, 2 or 4, and those leftover bits must be zero; e.g. "aA" gives 12
  // bits, one byte, and four zero bits, while "aB" leaves a 1 and fails.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// Only ASCII letters are folded, and the length must match exactly, so "BeArEr" passes while
// "bearer " and "mac" fail.
bool bearer(std::string_view type) {
  static constexpr std::string_view expected = "bearer";
  if (type.size() != expected.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

// now + expires_in * 1000, none when it does not fit.
std::optional<std::int64_t> expiry(std::int64_t now, std::int64_t expires_in) {
  std::int64_t product = 0, sum = 0;
  // The builtins report overflow instead of wrapping; e.g. an expires_in of 9223372036854775807
  // overflows the multiplication.
  if (__builtin_mul_overflow(expires_in, std::int64_t{1000}, &product)) return std::nullopt;
  if (__builtin_add_overflow(now, product, &sum)) return std::nullopt;
  return sum;
}

}  // namespace

std::optional<std::string> refresh_client_id(const PavoSession& session, std::string_view issuer) {
  if (!is_blank(session.client_id)) return session.client_id;
  std::string_view token = session.access_token;
  // The payload is the text between the first and second dots.
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  // With no second dot find returns npos and the substr takes the rest, so a token without a
  // signature still works.
  auto payload = decode_base64url(rest.substr(0, rest.find('.')));
  if (!payload) return std::nullopt;
  auto claims = parse_legacy_claims(*payload);
  // The claims must name this issuer and the session's own subject, and a non-blank client id.
  if (!claims || claims->iss != issuer || claims->sub != session.sub || is_blank(claims->client_id)) {
    return std::nullopt;
  }
  return claims->client_id;
}

pavo::runtime::Task<Maybe<PavoSession>> refresh(const Client& client, std::string base,
                                                SessionLock& lock, PavoSession session) {
  PavoSession current = std::move(session);
  // A second round happens only after a reply whose lifetime is zero; two such replies end in
  // none.
  for (int round = 0; round < 2; ++round) {
    // A blank refresh token or no client id stops before anything is saved or sent.
    if (is_blank(current.refresh_token)) co_return std::nullopt;
    auto client_id = refresh_client_id(current, base);
    if (!client_id) co_return std::nullopt;
    // The id goes to disk first, so a retry after a lost reply (ours or another program's)
    // sends the same id and the service can answer it idempotently.
    if (current.refresh_attempt.empty()) {
      current.refresh_attempt = new_attempt_id();
      if (auto saved = lock.save_refreshed(current); !saved) co_return pavo::fail(saved.error());
    }
    http::Request request;
    request.method = "POST";
    request.url = base + "/oauth2/token";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The fields are written in this fixed order.
    request.body = http::form_body({{"grant_type", "refresh_token"},
                                    {"client_id", *client_id},
                                    {"refresh_token", current.refresh_token},
                                    {"kelvo_refresh_attempt", current.refresh_attempt}});
    auto response = co_await client.send(std::move(request));
    // A refusal ends with none, while an unavailable or unreadable answer is a failure; in each
    // case the saved attempt id stays on disk.
    switch (outcome_of(response)) {
      case Outcome::refused: co_return std::nullopt;
      case Outcome::unavailable: co_return pavo::fail(unanswered("PAVO session refresh unavailable", response));
      case Outcome::unreadable: co_return pavo::fail("Invalid PAVO refresh response");
      case Outcome::readable: break;
    }
    auto reply = parse_token_response(response->body);
    // A body that breaks the strict reader is a failure, while a readable but unusable reply below
    // gives none.
    if (!reply) co_return pavo::fail("Invalid PAVO refresh response");
    if (is_blank(reply->access_token) || reply->expires_in < 0 ||
        (reply->token_type && !bearer(*reply->token_type))) {
      co_return std::nullopt;
    }
    // expires_at is in milliseconds: now plus expires_in seconds times 1000.
    auto expires_at = expiry(chrono_now_ms(), reply->expires_in);
    if (!expires_at) co_return std::nullopt;

    // Copying the current session keeps the fields the reply does not carry.
    PavoSession next = current;
    next.access_token = reply->access_token;
    next.client_id = *client_id;
    // On the success path this function does not save `next`, so the file keeps the pending id.
    next.refresh_attempt.clear();
    next.expires_at = *expires_at;
    // A missing, null or blank refresh token in the reply keeps the old one.
    if (reply->refresh_token && !is_blank(*reply->refresh_token)) next.refresh_token = *reply->refresh_token;
    if (reply->expires_in > 0) co_return next;
    // Already expired on arrival: keep it and ask again.
    if (auto saved = lock.save_refreshed(next); !saved) co_return pavo::fail(saved.error());
    // The next round reads the saved session, whose attempt id is empty, so it creates and saves a
    // new one.
    current = std::move(next);
  }
  co_return std::nullopt;
}

}  // namespace pavo_local_session::auth
