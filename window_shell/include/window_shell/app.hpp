#pragma once
// The window shell: builds an application from plug-ins, a setup hook and a command handler,
// opens its windows in Chromium and dispatches the page's commands under the access list.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pavo/result.hpp"
#include "window_shell/context.hpp"
#include "window_shell/request_guard.hpp"

namespace window_shell {

class App;

// Answers one page request exactly once; copies share the same answer slot. Thread-safe.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(nlohmann::ordered_json value) const;  // settles the page's promise with the value
  void reject(std::string message) const;    // rejects it with this one message string
  void respond(pavo::Result<nlohmann::ordered_json> result) const;

 private:
  std::shared_ptr<State> state_;
};

// One command invoked by a page that passed the access list.
struct Invoke {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  const Scope* scope = nullptr;  // the matched grant's scope, if it has one
  App* app = nullptr;            // the application handle
  Responder responder;
};

// A command handler: true when it took the request (and answers through its responder,
// now or later); false when it does not know the name.
using InvokeHandler = std::function<bool(Invoke&)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // "opener": the plug-in receives commands named "plugin:opener|<cmd>".
  virtual std::string_view name() const = 0;
  // Scripts the shell adds to every page, after the context's global scripts.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // Same contract as InvokeHandler, with `command` the part after the bar.
  virtual bool handle(std::string_view command, Invoke& request) = 0;
};

// A window the shell created from the context.
struct WindowInfo {
  std::string label;
  std::string title;
};

using SetupHook = std::function<pavo::Result<void>(App&)>;

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  // The window with this label, when it exists.
  std::optional<WindowInfo> get_webview_window(std::string_view label) const;
  // Runs the event loop on the calling thread until the window closes or the browser exits.
  // Returns the process exit status the shell wants (0 normally). A failing setup hook is
  // reported on standard error and ends the process with status 1.
  int run();
  // Asks the event loop to end.
  void exit();

  struct Impl;

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  void watch_end_signals();
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  ~Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // The browser profile folder (one per mail database and GUI port); by default a folder
  // "pavo-mail/profile-default" in the user's cache folder.
  Builder& user_data_dir(std::filesystem::path dir);
  // The page's requests to `guard.origin` go out only when `guard.check` lets each one go.
  Builder& guard_requests(RequestGuard guard);
  // Builds the application; the message is the shell's own error text.
  [[nodiscard]] pavo::Result<App> build(Context context) &&;
  // The same at the end of a chain of the calls above; the builder is used up either way.
  [[nodiscard]] pavo::Result<App> build(Context context) & { return std::move(*this).build(std::move(context)); }

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The opener plug-in: open_path (scoped), reveal_item_in_dir, and the link-click script.
std::unique_ptr<Plugin> opener_plugin();

}  // namespace window_shell
