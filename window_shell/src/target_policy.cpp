/*
 * Pure decisions about browser targets and paused requests. AppFrames holds the frame ids the
 * caller records, and decide_request reads them to allow only the window's own frames.
 */
#include "target_policy.hpp"

namespace window_shell {

TargetDecision decide_target(const nlohmann::json& target_info, std::string_view first_page, bool app_known) {
  if (!target_info.is_object()) return TargetDecision::Release;
  const std::string type = target_info.value("type", "");
  if (type == "browser") return TargetDecision::Ignore;
  if (type != "page") return TargetDecision::Release;
  // The window may be reported before its first navigation has begun (no URL yet).
  const std::string url = target_info.value("url", "");
  // Only the first page seen, while the window is still unknown, becomes the window; once it is
  // known, even a page on the start URL is closed.
  if (!app_known && (url == first_page || url.empty())) return TargetDecision::AppWindow;
  return TargetDecision::Close;
}

bool is_developer_tools_window(const nlohmann::json& target_info) {
  return target_info.is_object() && target_info.value("type", "") == "page" &&
         target_info.value("url", "").starts_with("devtools://");
}

RequestDecision decide_request(const AppFrames& frames, std::string_view frame_id, std::string_view url,
                               std::string_view resource_type, std::string_view app_origin) {
  const bool main = frames.is_main(frame_id);
  // An empty frame id is refused too, because is_main needs a main frame to be set.
  if (!main && !frames.is_child(frame_id)) return RequestDecision::Refuse;
  const bool on_app_origin =
      url.size() > app_origin.size() && url.starts_with(app_origin) && url[app_origin.size()] == '/';
  if (on_app_origin) return RequestDecision::Serve;
  // A child frame may never load a document from another origin.
  if (resource_type == "Document") return main ? RequestDecision::StayInPlace : RequestDecision::Refuse;
  // Nothing of another origin is fetched ahead of use (prefetch links, speculation rules).
  if (resource_type == "Other") return RequestDecision::Refuse;
  return RequestDecision::Continue;
}

}  // namespace window_shell
