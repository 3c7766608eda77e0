#include "json_depth.hpp"

namespace window_shell {

BoundedJson parse_bounded_json(std::string_view text, int max_depth) {
  using nlohmann::json;
  BoundedJson out;
  auto limit = [&out, max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth > max_depth) {
      out.too_deep = true;
      return false;
    }
    return true;
  };
  out.value = json::parse(text, limit, false);
  return out;
}

std::string depth_limit_text(int max_depth) { return "more than " + std::to_string(max_depth) + " levels"; }

}  // namespace window_shell
