#pragma once
// Which browser targets may live and which requests they may send: the application window is
// the only page. Every other page, tab or window (new windows and tabs from the browser's own
// shortcuts, links opened in the background, pages the page opens, the browser's own pages) is
// closed while it still waits for the debugger, and any request it makes is refused.
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace window_shell {

enum class TargetDecision {
  AppWindow,  // the application's window: the shell takes it over
  Close,      // any other page: closed at once
  Release,    // not a page (the print preview, the browser's own views, workers): let it run
  Ignore,     // a session on the browser itself (a debugging client's): not the shell's business
};

// Decides about a target from `Target.attachedToTarget`'s targetInfo. `first_page` is the URL
// the window is started with; `app_known` tells whether the window was found already.
TargetDecision decide_target(const nlohmann::json& target_info, std::string_view first_page, bool app_known);

// The browser's developer tools open in windows of their own that no auto-attach reports: a
// page target on a devtools: URL, seen through target discovery, is closed as well.
bool is_developer_tools_window(const nlohmann::json& target_info);

enum class RequestDecision {
  Serve,        // answered from the embedded assets
  StayInPlace,  // a navigation of the window away from the app origin: answered with 204
  Continue,     // sent on as it is (the page's requests to the daemon, say)
  Refuse,       // failed before it leaves the browser
};

// The frames of the application window: its main frame (the target's id) and the frames
// inside it, as the page reports them.
class AppFrames {
 public:
  void set_main(std::string id) { main_ = std::move(id); }
  const std::string& main() const { return main_; }
  void attached(const std::string& frame_id) { children_.insert(frame_id); }
  void detached(const std::string& frame_id) { children_.erase(frame_id); }
  bool is_main(std::string_view frame_id) const { return !main_.empty() && frame_id == main_; }
  bool is_child(std::string_view frame_id) const { return children_.contains(std::string(frame_id)); }

 private:
  std::string main_;
  std::set<std::string> children_;
};

// Decides about a paused request (the shell intercepts every document request and every
// request for the app origin, in all targets).
RequestDecision decide_request(const AppFrames& frames, std::string_view frame_id, std::string_view url,
                               std::string_view resource_type, std::string_view app_origin);

}  // namespace window_shell
