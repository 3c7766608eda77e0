#pragma once
// The browser host: drives one application window in the browser over the debugging pipe,
// serves the app origin, installs the page scripts and carries the page's commands.
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "binding_message.hpp"
#include "bridge_contexts.hpp"
#include "carrier.hpp"
#include "browser.hpp"
#include "devtools.hpp"
#include "dispatch.hpp"
#include "first_document.hpp"
#include "window_shell/request_guard.hpp"
#include "target_policy.hpp"

namespace window_shell {

inline constexpr const char* kAppOrigin = "http://pavo.localhost";
inline constexpr const char* kBindingName = "__pavoShellPost";

struct HostOptions {
  std::vector<std::string> scripts;  // added to every document, in order
  std::string window_label;
  std::string start_url;  // full URL on the app origin
  // The URL the window opens with (the blank start document unless it is the app page).
  std::string first_page;
  // When set, the window opens on the app page, whose first request comes to this listener.
  std::shared_ptr<pavo::UniqueFd> first_document;
  // Sees every page dialog (alert, confirm, prompt) as the browser reports it.
  std::function<void(const nlohmann::json&)> on_dialog;
  // Origins whose requests the shell carries itself, over connections their guard admitted.
  std::vector<RequestGuard> guards;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // The event loop is shared: answers from other threads may still be posted to it after the
  // host is gone.
  Host(std::shared_ptr<asio::io_context> io, const Context& context, Dispatcher& dispatcher, HostOptions options);

  // Attaches to the window; `on_window` runs once it exists and its first page is requested,
  // `on_end` once when the browser is gone or the window closed.
  void start(BrowserProcess& browser, std::function<void()> on_window, std::function<void()> on_end);
  // Asks the browser to close; on_end follows.
  void close();
  bool window_exists() const { return !session_.empty(); }
  // True once the window was closed or the shell asked the browser to close.
  bool closing() const { return closing_; }
  // The debugging pipe, once started (shared with the remote-debugging port).
  std::shared_ptr<DevTools> devtools() const { return devtools_; }

  // Sends an answer to the page request `id` of the execution context `context_id`.
  void answer(int context_id, std::int64_t id, bool ok, const std::string& json);

 private:
  void on_event(const std::string& method, const nlohmann::json& params, const std::string& session);
  void on_attached(const nlohmann::json& params);
  void adopt(const std::string& target_id, const std::string& session);
  void install_and_navigate();
  void navigate();
  void closed(const std::string& target_id);
  void first_document_failed();
  void setup_done();
  void on_request_paused(const nlohmann::json& params, const std::string& session);
  // Hands a paused request to a guarded origin to its carrier; the answer or failure goes back
  // to the browser.
  void carry(Carrier& carrier, const std::string& request_id, const nlohmann::json& request, const std::string& session);
  void on_binding(const nlohmann::json& params);
  void report_refused_binding();
  // A page message read, with who sent it.
  struct PageMessage {
    int context_id = 0;
    Caller caller;
    BindingMessage message;
  };
  void dispatch_page_message(PageMessage& page);
  void end();

  std::shared_ptr<asio::io_context> io_;
  const Context& context_;
  Dispatcher& dispatcher_;
  HostOptions options_;
  AssetServer assets_;
  std::shared_ptr<DevTools> devtools_;
  std::string target_id_;
  std::string session_;
  std::shared_ptr<FirstDocumentServer> first_document_;
  bool navigated_ = false;  // the shell has navigated the window itself
  AppFrames frames_;
  std::set<std::string> closing_targets_;  // pages being closed
  bool set_up_ = false;                    // the page scripts and binding are in place
  std::vector<nlohmann::json> held_;       // app-origin requests that wait for that
  bool ended_ = false;
  bool closing_ = false;
  bool history_reset_ = false;
  std::string main_url_;
  // The contexts whose page messages are read: the top document's own only.
  BridgeContexts bridge_contexts_;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_report_;
  std::function<void()> on_window_;
  std::function<void()> on_end_;
  // Page messages of an execution context wait for a large one of it that is still being read;
  // other contexts and everything else go on.
  LaneReader<int, PageMessage> page_lanes_{io_->get_executor(),
                                           [this](PageMessage& page) { dispatch_page_message(page); }};
  // The window's document, counted up whenever the page is replaced (a navigation commits, the
  // renderer ends): a carried request of a page that went away is dropped before it is sent.
  std::shared_ptr<std::atomic<std::uint64_t>> page_document_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // One for each guarded origin; their workers end before the rest of the host goes.
  std::vector<std::unique_ptr<Carrier>> carriers_;
  // Encodes the assets while the browser starts; joined first when the host goes.
  std::jthread warm_up_;
};

}  // namespace window_shell
