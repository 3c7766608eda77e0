#include "window_shell/app.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "browser.hpp"
#include "devtools_proxy/server.hpp"
#include "dispatch.hpp"
#include "end_signals.hpp"
#include "host.hpp"
#include "profile_prefs.hpp"

namespace window_shell {

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler handler;
  std::filesystem::path user_data_dir;
  std::vector<RequestGuard> guards;
};

namespace {

// The remote-debugging port, bound before the browser starts: our own listener, not the
// browser's, so that only this user's programs get in (see devtools_proxy/server.hpp).
pavo::Result<pavo::UniqueFd> debugging_listener(const std::string& product_name) {
  auto port = devtools_proxy::parse_debugging_port(debugging_port_from_env());
  if (!port) return pavo::fail(port.error());
  if (!*port) return pavo::UniqueFd();
  std::string warning;
  auto listener = devtools_proxy::listen_on_debugging_port(**port, warning);
  if (!listener) return pavo::fail(listener.error());
  if (!warning.empty()) std::fprintf(stderr, "%s: %s\n", product_name.c_str(), warning.c_str());
  return *listener ? std::move(**listener) : pavo::UniqueFd();
}

}  // namespace

struct App::Impl {
  Impl(Context ctx, std::vector<std::unique_ptr<Plugin>> plugin_list, SetupHook hook, InvokeHandler invoke,
       BrowserProcess browser, pavo::UniqueFd debugging, pavo::UniqueFd end_signal_pipe)
      : context(std::move(ctx)),
        plugins(std::move(plugin_list)),
        setup(std::move(hook)),
        handler(std::move(invoke)),
        dispatcher(context, plugins, handler),
        browser(std::move(browser)),
        debug_listener(std::move(debugging)),
        end_signal(*io) {
    std::error_code ignored;
    if (end_signal_pipe) end_signal.assign(end_signal_pipe.release(), ignored);
  }

  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler handler;
  Dispatcher dispatcher;
  BrowserProcess browser;
  // The listener for the window's first document (none: the window starts blank).
  std::shared_ptr<pavo::UniqueFd> first_document = std::make_shared<pavo::UniqueFd>();
  std::vector<RequestGuard> guards;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::shared_ptr<Host> host;
  pavo::UniqueFd debug_listener;
  std::shared_ptr<devtools_proxy::Server> debug_server;
  // SIGTERM, SIGINT and SIGHUP as bytes: the first closes the window like the user does, a
  // second one ends the browser at once.
  asio::posix::stream_descriptor end_signal;
  int end_signals_seen = 0;
  int end_signals_before = 0;  // caught in this process before the application was built
  bool ran = false;
  bool window_opened = false;
  int status = 0;
};

namespace {

// The app page's URL for a window's configured path.
std::string start_url_for(const WindowConfig& window) {
  std::string url = window.url;
  while (url.starts_with("/")) url.erase(0, 1);
  return std::string(kAppOrigin) + "/" + url;
}

// How a process with the wait status `status` ended: "signal N" or "status N".
std::string how_it_ended(int status) {
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(WEXITSTATUS(status));
}

// True when this process was started as one of the browser's helper processes: an argument
// that is "--type" or begins with "--type=".
bool started_as_browser_helper() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    const std::string_view arg(all.data() + start, end - start);
    if (arg == "--type" || arg.starts_with("--type=")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Waits for the next end signal and acts on it.
void App::watch_end_signals() {
  impl_->end_signal.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
    if (ec) return;
    Impl& impl = *impl_;
    const int before = impl.end_signals_seen;
    impl.end_signals_seen += end_signals::drain(impl.end_signal.native_handle());
    if (before == 0 && impl.end_signals_seen > 0 && impl.host) impl.host->close();
    if (impl.end_signals_seen > 1) {
      impl.io->stop();
      return;
    }
    watch_end_signals();
  });
}

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}

Builder& Builder::user_data_dir(std::filesystem::path dir) {
  parts_->user_data_dir = std::move(dir);
  return *this;
}

Builder& Builder::guard_requests(RequestGuard guard) {
  parts_->guards.push_back(std::move(guard));
  return *this;
}

pavo::Result<App> Builder::build(Context context) && {
  if (!parts_) return pavo::fail("The application builder was already used");
  // The browser runs its helper processes itself; an executable started as one has nothing
  // to do here and ends before any window exists.
  if (started_as_browser_helper()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (context.windows.empty()) return pavo::fail("The application defines no window");
  const WindowConfig& window = context.windows.front();
  BrowserLaunch launch;
  launch.executable = browser_executable_from_env();
  launch.user_data_dir =
      parts_->user_data_dir.empty() ? default_user_data_dir("default") : parts_->user_data_dir;
  launch.width = static_cast<int>(window.width);
  launch.height = static_cast<int>(window.height);
  // The browser keeps only its pipe; the port is served by the shell (App::run).
  auto debugging = debugging_listener(context.product_name);
  if (!debugging) return pavo::fail(debugging.error());
  launch.as_root = ::geteuid() == 0;
  if (const char* log = std::getenv("PAVO_BROWSER_LOG")) launch.log_file = log;
  // The window opens on the app page at once: its first request goes to a loopback listener
  // of ours (the browser maps the app's host name there), every later one through the shell's
  // interception. Without a listener it starts blank and is navigated once set up.
  auto first_document = listen_on_loopback();
  if (first_document) {
    launch.first_page = start_url_for(window);
    launch.host_resolver_rules = std::string("MAP ") + std::string(kAppOrigin).substr(std::string_view("http://").size()) +
                                 " 127.0.0.1:" + std::to_string(bound_port(first_document->get()));
  }
  // A browser that goes away must not take this process along through a write to its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // From here on a request to end (SIGTERM, SIGINT, SIGHUP) closes the window in order; one
  // that comes before the event loop runs is kept until it does.
  auto end_signal_pipe = end_signals::catch_end_signals();
  if (!end_signal_pipe) return pavo::fail(end_signal_pipe.error());
  (void)end_signals::drain(end_signal_pipe->get());  // what an earlier application was sent
  const int end_signals_before = end_signals::caught();
  // The profile is ours: its preferences keep the browser's offers and prompts off the window.
  if (auto prefs = write_profile_preferences(launch.user_data_dir); !prefs) return pavo::fail(prefs.error());
  auto browser = launch_browser(launch);
  if (!browser) return pavo::fail(browser.error());
  auto impl = std::make_unique<App::Impl>(std::move(context), std::move(parts_->plugins),
                                           std::move(parts_->setup), std::move(parts_->handler),
                                           std::move(*browser), std::move(*debugging),
                                           std::move(*end_signal_pipe));
  if (first_document) *impl->first_document = std::move(*first_document);
  impl->guards = std::move(parts_->guards);
  impl->end_signals_before = end_signals_before;
  parts_.reset();
  return App(std::move(impl));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() {
  if (impl_) {
    impl_->host.reset();
    impl_->browser.shut_down();
  }
}

std::optional<WindowInfo> App::get_webview_window(std::string_view label) const {
  if (!impl_ || !impl_->host || !impl_->host->window_exists()) return std::nullopt;
  const WindowConfig& window = impl_->context.windows.front();
  if (window.label != label) return std::nullopt;
  return WindowInfo{window.label, window.title};
}

int App::run() {
  if (!impl_ || impl_->ran) return 1;
  impl_->ran = true;
  Impl& impl = *impl_;
  impl.dispatcher.set_app(this);

  HostOptions options;
  for (auto script : impl.context.global_scripts) options.scripts.emplace_back(script);
  for (const auto& plugin : impl.plugins)
    for (auto& script : plugin->page_scripts()) options.scripts.push_back(std::move(script));
  const WindowConfig& window = impl.context.windows.front();
  options.window_label = window.label;
  options.start_url = start_url_for(window);
  options.guards = std::move(impl.guards);
  if (*impl.first_document) {
    options.first_page = options.start_url;
    options.first_document = impl.first_document;
  }

  impl.host = std::make_shared<Host>(impl.io, impl.context, impl.dispatcher, std::move(options));
  impl.host->start(
      impl.browser,
      [this] {
        Impl& impl = *impl_;
        impl.window_opened = true;
        if (!impl.setup) return;
        auto hook = std::move(impl.setup);
        auto result = hook(*this);
        if (!result) {
          std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                       result.error().c_str());
          std::fflush(stderr);
          impl.host.reset();
          impl.browser.shut_down();
          std::fflush(nullptr);
          std::_Exit(1);
        }
      },
      [this] { impl_->io->stop(); });
  if (impl.end_signal.is_open()) watch_end_signals();
  if (impl.debug_listener) {
    auto multiplexer = std::make_shared<devtools_proxy::Multiplexer>(impl.host->devtools());
    impl.debug_server = std::make_shared<devtools_proxy::Server>(*impl.io, std::move(impl.debug_listener),
                                                                 std::move(multiplexer), ::geteuid());
    impl.debug_server->start();
  }
  impl.io->run();
  if (impl.debug_server) impl.debug_server->stop();
  std::error_code ignored;
  impl.end_signal.close(ignored);
  bool opened = impl.window_opened;
  const bool asked_to_close = impl.host && impl.host->closing();
  const std::string pipe_end =
      impl.host && impl.host->devtools() ? impl.host->devtools()->end_reason() : std::string();
  impl.host.reset();
  // A second request to end, now or while the browser is waited for, ends it at once.
  const int caught_before = impl.end_signals_before;
  auto browser_status =
      impl.browser.shut_down([caught_before] { return end_signals::caught() - caught_before > 1; });
  // The browser went away by itself, by a crash or a kill: the window did not close normally.
  if (opened && !asked_to_close && browser_status &&
      (WIFSIGNALED(*browser_status) || (WIFEXITED(*browser_status) && WEXITSTATUS(*browser_status) != 0))) {
    std::fprintf(stderr, "%s: the browser ended unexpectedly (%s)\n", impl.context.product_name.c_str(),
                 how_it_ended(*browser_status).c_str());
    return 1;
  }
  // Asked to end before the window opened: that is no failure of the browser.
  if (!opened && impl.end_signals_seen > 0) return impl.status;
  if (!opened) {
    // How it ended, so that such a failure explains itself: its exit, or (when it still ran and
    // was ended here) how its pipe went.
    const std::string how =
        browser_status ? how_it_ended(*browser_status)
                       : "still running; its pipe " + (pipe_end.empty() ? std::string("was closed here") : pipe_end);
    std::fprintf(stderr, "%s: the browser ended before its window opened (%s)\n", impl.context.product_name.c_str(),
                 how.c_str());
    return 1;
  }
  return impl.status;
}

void App::exit() {
  if (!impl_) return;
  asio::post(*impl_->io, [this] {
    if (impl_->host)
      impl_->host->close();
    else
      impl_->io->stop();
  });
}

}  // namespace window_shell
