#pragma once
// Which of the window's script contexts may use the shell's bridge: only the page's own context
// of the window's top document. The frames inside it (a mail body is one, on the app's origin),
// isolated worlds and anything else the browser reports are refused, whatever they send.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace window_shell {

class BridgeContexts {
 public:
  // Notes a context the browser reports (`Runtime.executionContextCreated`'s context). It counts
  // only when it is the default context of `top_frame`.
  void created(const nlohmann::json& context, std::string_view top_frame);
  void destroyed(int id) { origins_.erase(id); }
  void cleared() { origins_.clear(); }
  // The origin of the context `id` when it may use the bridge; null otherwise.
  const std::string* origin(int id) const;

 private:
  std::map<int, std::string> origins_;
};

}  // namespace window_shell
