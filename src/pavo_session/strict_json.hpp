#pragma once
// Reading the identity service's JSON strictly: one object, no repeated key at its top level,
// nothing but white space after it.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pavo_session {

[[nodiscard]] inline std::optional<nlohmann::json> strict_json_object(std::string_view text) {
  using nlohmann::json;
  bool repeated = false;
  std::set<std::string> keys;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  json value = json::parse(text, on_event, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;
  return value;
}

// The member's string value; none when it is absent or not a string.
[[nodiscard]] inline std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace pavo_session
