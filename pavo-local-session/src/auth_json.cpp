// Strict readers for the identity service's JSON replies.
#include <nlohmann/json.hpp>

#include <set>

#include "auth.hpp"

namespace pavo_local_session::auth {
namespace {

using nlohmann::json;

// Parses `body` as one JSON object; none when it is no object, has trailing text or repeats a
// key at its top level.
std::optional<json> strict_object(std::string_view body) {
  // The callback below can only report through this flag, so it is checked after the parse
  // returns; the set records only the outer object's keys.
  bool duplicate = false;
  std::set<std::string> keys;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means keys of the outermost object, so nested objects such as {"extra":{"a":[1]}}
    // may repeat keys freely. insert().second is false the second time a key is seen, so
    // {"name":"a","name":"b"} marks the body as duplicate.
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    // Returning true keeps every element, so the callback only watches the parse and never filters
    // the result.
    return true;
  };
  // With exceptions off, malformed input, empty input or text after the closing brace gives a
  // discarded value instead of a throw.
  json value = json::parse(body, on_event, /*allow_exceptions=*/false);
  // A body that parses to an array or a scalar, such as ["sub"], is rejected here, as are syntax
  // errors and repeated keys.
  if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;
  return value;
}

// Outcome of reading one member.
enum class Field { ok, absent, bad };

// A missing key and a non-string value (null included, so {"sub":null}) are reported apart, but
// every caller in this file only checks for ok.
Field required_string(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return Field::absent;
  if (!it->is_string()) return Field::bad;
  out = it->get<std::string>();
  return Field::ok;
}

// A string, or not given (absent or null).
bool optional_string(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // Null counts as not given and leaves `out` untouched, so the field keeps its empty default.
  if (it == object.end() || it->is_null()) return true;
  // Any other type rejects the whole reply, e.g. "email":5.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<UserInfo> parse_userinfo(std::string_view body) {
  auto object = strict_object(body);
  if (!object) return std::nullopt;
  UserInfo info;
  // Only sub is required; members not read here are ignored.
  if (required_string(*object, "sub", info.sub) != Field::ok) return std::nullopt;
  if (!optional_string(*object, "email", info.email) || !optional_string(*object, "name", info.name) ||
      !optional_string(*object, "preferred_username", info.preferred_username)) {
    return std::nullopt;
  }
  return info;
}

std::optional<TokenResponse> parse_token_response(std::string_view body) {
  auto object = strict_object(body);
  if (!object) return std::nullopt;
  TokenResponse reply;
  if (required_string(*object, "access_token", reply.access_token) != Field::ok) return std::nullopt;
  auto expires = object->find("expires_in");
  if (expires == object->end()) return std::nullopt;
  // The library stores non-negative integers as unsigned, so this branch takes negatives such as
  // -1; floats such as 1.5 or 1e3 are neither integer kind and reach the rejection.
  if (expires->is_number_integer() && !expires->is_number_unsigned()) {
    reply.expires_in = expires->get<std::int64_t>();
  } else if (expires->is_number_unsigned() &&
             expires->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    reply.expires_in = static_cast<std::int64_t>(expires->get<std::uint64_t>());
  } else {
    // Also taken for null, strings and floats.
    return std::nullopt;
  }
  if (!optional_string(*object, "refresh_token", reply.refresh_token) ||
      !optional_string(*object, "token_type", reply.token_type)) {
    return std::nullopt;
  }
  return reply;
}

std::optional<LegacyClaims> parse_legacy_claims(std::string_view body) {
  auto object = strict_object(body);
  if (!object) return std::nullopt;
  LegacyClaims claims;
  // All three claims must be strings; whether they are blank or match the session is left to the
  // caller.
  if (required_string(*object, "iss", claims.iss) != Field::ok ||
      required_string(*object, "sub", claims.sub) != Field::ok ||
      required_string(*object, "client_id", claims.client_id) != Field::ok) {
    return std::nullopt;
  }
  return claims;
}

}  // namespace pavo_local_session::auth
