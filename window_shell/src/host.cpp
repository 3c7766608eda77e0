#include "host.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cstdio>
#include <exception>

#include "binding_message.hpp"
#include "request_guard.hpp"

namespace window_shell {
namespace {

using nlohmann::json;

bool on_app_origin(const std::string& url) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return url.starts_with(prefix);
}

// The page's rejection text for an answer that is too large to be sent back.
std::string json_text_of_oversized_answer(std::size_t bytes) {
  return json("The answer of " + std::to_string(bytes) + " bytes is larger than the " +
              std::to_string(kMaxPageMessage) + " bytes that can be sent to the page")
      .dump();
}

}  // namespace

Host::Host(std::shared_ptr<asio::io_context> io, const Context& context, Dispatcher& dispatcher, HostOptions options)
    : io_(std::move(io)), context_(context), dispatcher_(dispatcher), options_(std::move(options)), assets_(context) {}

void Host::start(BrowserProcess& browser, std::function<void()> on_window, std::function<void()> on_end) {
  on_window_ = std::move(on_window);
  on_end_ = std::move(on_end);
  warm_up_ = std::jthread([this] { assets_.warm_up(); });
  if (options_.first_page.empty()) options_.first_page = std::string(blank_first_page());
  if (options_.first_document && *options_.first_document) {
    first_document_ = std::make_shared<FirstDocumentServer>(
        *io_, std::move(*options_.first_document), std::string(kAppOrigin).substr(std::string_view("http://").size()),
        [this](std::string_view path) { return assets_.serve(path); });
    first_document_->start();
  }
  devtools_ = std::make_shared<DevTools>(*io_, browser.take_to_browser(), browser.take_from_browser());
  std::weak_ptr<Host> weak = weak_from_this();
  devtools_->start(
      [weak](const std::string& method, const json& params, const std::string& session) {
        auto self = weak.lock();
        if (!self) return;
        // What the browser reports carries page data: an event that cannot be read is dropped,
        // and nothing it holds may end the event loop.
        try {
          self->on_event(method, params, session);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "PAVO Mail dropped the browser event %s: %s\n", method.c_str(), error.what());
        }
      },
      [weak] {
        if (auto self = weak.lock()) self->end();
      });
  // Both go out before the browser has read anything: the window is reported as soon as it
  // exists, and every later page, tab or window waits for the shell before it starts, so that
  // it is closed before it sends a request or paints. Documents and the app origin's requests
  // of every target come to the shell.
  devtools_->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  // The developer tools' own windows are not auto-attached; discovery reports them.
  devtools_->send("Target.setDiscoverTargets", {{"discover", true}});
  json patterns = json::array({
      {{"urlPattern", std::string(kAppOrigin) + "/*"}, {"requestStage", "Request"}},
      {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}},
      // Prefetches (links, speculation rules) come as "Other"; the page itself sends none.
      {{"urlPattern", "*"}, {"resourceType", "Other"}, {"requestStage", "Request"}},
  });
  for (const auto& guard : options_.guards) {
    patterns.push_back({{"urlPattern", guard.origin + "/*"}, {"requestStage", "Request"}});
    carriers_.push_back(std::make_unique<Carrier>(guard));
  }
  devtools_->send("Fetch.enable", {{"patterns", std::move(patterns)}});
}

void Host::on_attached(const json& params) {
  const json& info = params.value("targetInfo", json::object());
  const std::string session = params.value("sessionId", "");
  const std::string target_id = info.value("targetId", "");
  switch (decide_target(info, options_.first_page, !target_id_.empty())) {
    case TargetDecision::AppWindow:
      adopt(target_id, session);
      return;
    case TargetDecision::Close:
      closing_targets_.insert(target_id);
      devtools_->send("Target.closeTarget", {{"targetId", target_id}});
      return;
    case TargetDecision::Release:
      devtools_->send("Runtime.runIfWaitingForDebugger", json::object(), session);
      devtools_->send("Target.detachFromTarget", {{"sessionId", session}});
      return;
    case TargetDecision::Ignore:
      return;
  }
}

void Host::adopt(const std::string& target_id, const std::string& session) {
  target_id_ = target_id;
  session_ = session;
  frames_.set_main(target_id);
  install_and_navigate();
}

void Host::install_and_navigate() {
  const std::string& s = session_;
  std::vector<std::pair<std::string, json>> steps{
      {"Runtime.enable", json::object()},
      {"Runtime.addBinding", {{"name", kBindingName}}},
      {"Page.enable", json::object()},
  };
  for (const auto& script : options_.scripts) steps.emplace_back("Page.addScriptToEvaluateOnNewDocument", json{{"source", script}});

  // The navigation goes out with the set-up, without waiting for its answers: the app's
  // requests are held until every step is answered, so no document of the app runs without
  // the page scripts and the binding.
  auto left = std::make_shared<std::size_t>(steps.size());
  std::weak_ptr<Host> weak = weak_from_this();
  for (auto& [method, params] : steps) {
    devtools_->send(method, std::move(params), s, [weak, left, method](const json& answer) {
      auto self = weak.lock();
      if (!self) return;
      if (answer.contains("error"))
        std::fprintf(stderr, "PAVO Mail window setup step %s failed: %s\n", method.c_str(),
                     answer["error"].dump().c_str());
      if (--*left == 0) self->setup_done();
    });
  }
  devtools_->send("Runtime.runIfWaitingForDebugger", json::object(), s);
  if (first_document_) {
    // The window is on its way to the app page already, unless the browser could not reach the
    // first document before the shell was attached: then it shows an error page.
    devtools_->send("Page.getFrameTree", json::object(), s, [weak](const json& answer) {
      auto self = weak.lock();
      if (!self || !answer.contains("result")) return;
      const json& frame = answer["result"].value("frameTree", json::object()).value("frame", json::object());
      if (frame.value("url", "").starts_with("chrome-error:")) self->first_document_failed();
    });
    if (on_window_) std::exchange(on_window_, nullptr)();
    return;
  }
  navigate();
}

void Host::navigate() {
  navigated_ = true;
  std::weak_ptr<Host> weak = weak_from_this();
  devtools_->send("Page.navigate", {{"url", options_.start_url}}, session_, [weak](const json&) {
    auto self = weak.lock();
    if (!self || !self->on_window_) return;
    auto ready = std::move(self->on_window_);
    ready();
  });
}

void Host::first_document_failed() {
  if (!first_document_ || navigated_ || history_reset_) return;
  first_document_->done();
  navigate();
}

void Host::setup_done() {
  set_up_ = true;
  if (first_document_) first_document_->ready();
  auto held = std::move(held_);
  held_.clear();
  for (const auto& paused : held) on_request_paused(paused, {});
}

void Host::on_event(const std::string& method, const json& params, const std::string& session) {
  if (method == "Fetch.requestPaused") {
    on_request_paused(params, session);
  } else if (method == "Runtime.bindingCalled") {
    if (session == session_) on_binding(params);
  } else if (method == "Runtime.executionContextCreated") {
    if (session == session_) bridge_contexts_.created(params.value("context", json::object()), frames_.main());
  } else if (method == "Runtime.executionContextDestroyed") {
    if (session == session_) bridge_contexts_.destroyed(params.value("executionContextId", 0));
  } else if (method == "Runtime.executionContextsCleared") {
    if (session == session_) bridge_contexts_.cleared();
  } else if (method == "Page.javascriptDialogOpening") {
    if (options_.on_dialog) options_.on_dialog(params);
    // The browser shows alert/confirm/prompt itself; only when it cannot is the dialog
    // answered here, so that the page does not hang.
    if (!params.value("hasBrowserHandler", true)) {
      std::fprintf(stderr, "PAVO Mail page dialog: %s\n", params.value("message", "").c_str());
      devtools_->send("Page.handleJavaScriptDialog", {{"accept", params.value("type", "") != "beforeunload"}},
                      session);
    }
  } else if (method == "Target.attachedToTarget") {
    if (session.empty()) on_attached(params);
  } else if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const json& info = params.value("targetInfo", json::object());
    const std::string id = info.value("targetId", "");
    if (session.empty() && is_developer_tools_window(info) && id != target_id_ && closing_targets_.insert(id).second)
      devtools_->send("Target.closeTarget", {{"targetId", id}});
  } else if (method == "Page.frameAttached") {
    if (session == session_) frames_.attached(params.value("frameId", ""));
  } else if (method == "Page.frameDetached") {
    if (session == session_ && params.value("reason", "") != "swap") frames_.detached(params.value("frameId", ""));
  } else if (method == "Page.frameNavigated") {
    const json& frame = params.value("frame", json::object());
    if (session == session_ && !frame.contains("parentId")) {
      page_document_->fetch_add(1);
      main_url_ = frame.value("url", "");
      // The first document did not arrive over loopback (the browser could not reach it):
      // the window goes to the app page the usual way.
      if (main_url_.starts_with("chrome-error:")) first_document_failed();
    }
  } else if (method == "Page.loadEventFired") {
    // Once the app's first page has loaded, the start page leaves the history: "back" cannot
    // leave the app origin, and the page counts as the window's only document.
    if (session == session_ && !history_reset_ && on_app_origin(main_url_)) {
      history_reset_ = true;
      std::weak_ptr<Host> weak = weak_from_this();
      devtools_->send("Page.resetNavigationHistory", json::object(), session_, [weak](const json& answer) {
        if (auto self = weak.lock(); self && answer.contains("error")) self->history_reset_ = false;
      });
    }
  } else if (method == "Inspector.targetCrashed") {
    // The page's renderer ended under the window: the app page is loaded again in the same window,
    // where the page finds what it kept in the window's session storage (an unsent message).
    if (session == session_) {
      page_document_->fetch_add(1);
      std::fputs("PAVO Mail: the page ended unexpectedly and is loaded again\n", stderr);
      devtools_->send("Page.navigate", {{"url", options_.start_url}}, session_);
    }
  } else if (method == "Target.detachedFromTarget") {
    if (!session_.empty() && params.value("sessionId", "") == session_) {
      close();
    } else if (session.empty()) {
      closed(params.value("targetId", ""));
    }
  } else if (method == "Target.targetDestroyed") {
    if (session.empty()) closed(params.value("targetId", ""));
  }
}

void Host::closed(const std::string& target_id) {
  // A window that the browser opened took the focus and is gone now: the app gets it back.
  if (closing_targets_.erase(target_id) > 0 && !session_.empty())
    devtools_->send("Page.bringToFront", json::object(), session_);
}

void Host::on_request_paused(const json& params, const std::string& session) {
  std::string request_id = params.value("requestId", "");
  const json& request = params.value("request", json::object());
  std::string url = request.value("url", "");
  switch (decide_request(frames_, params.value("frameId", ""), url, params.value("resourceType", ""), kAppOrigin)) {
    case RequestDecision::Serve: {
      if (first_document_ && frames_.is_main(params.value("frameId", "")) && params.value("resourceType", "") == "Document")
        first_document_->done();
      if (!set_up_) {
        held_.push_back(params);
        return;
      }
      // The answer's JSON text is made once per asset (mostly before the page asks for it).
      auto asset = assets_.encoded(url.substr(std::string(kAppOrigin).size()));
      std::string params = json{{"requestId", request_id}}.dump(-1, ' ', false, json::error_handler_t::replace);
      params.pop_back();
      params.append(",").append(asset->fulfill_members).append("}");
      devtools_->send_prepared("Fetch.fulfillRequest", params, session);
      return;
    }
    case RequestDecision::StayInPlace:
      // The window stays on the app origin: a 204 answer leaves the current page in place.
      devtools_->send("Fetch.fulfillRequest",
                      {{"requestId", request_id}, {"responseCode", 204}, {"responseHeaders", json::array()}},
                      session);
      return;
    case RequestDecision::Continue:
      for (const auto& carrier : carriers_) {
        if (on_guarded_origin(url, carrier->origin())) {
          carry(*carrier, request_id, request, session);
          return;
        }
      }
      devtools_->send("Fetch.continueRequest", {{"requestId", request_id}}, session);
      return;
    case RequestDecision::Refuse:
      devtools_->send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}, session);
      return;
  }
}

void Host::carry(Carrier& carrier, const std::string& request_id, const json& request, const std::string& session) {
  // What a refusal's answer needs to know of the request; its body stays with the carrier.
  json asked{{"method", request.value("method", "")}, {"headers", request.value("headers", json::object())}};
  std::weak_ptr<Host> weak = weak_from_this();
  std::shared_ptr<asio::io_context> loop = io_;
  auto finish = [weak, loop, request_id, session, asked = std::move(asked)](CarryResult result) mutable {
    // The answer is encoded here, on the carrier's thread; only sending it is left to the loop.
    std::string prepared;
    std::pair<std::string, json> command;
    if (result) prepared = fulfill_params(request_id, *result);
    else command = failure_command(request_id, result.error(), kAppOrigin, asked);
    asio::post(*loop, [weak, session, prepared = std::move(prepared), command = std::move(command)]() mutable {
      auto self = weak.lock();
      if (!self || !self->devtools_ || !self->devtools_->open()) return;
      if (!prepared.empty()) self->devtools_->send_prepared("Fetch.fulfillRequest", prepared, session);
      else self->devtools_->send(command.first, std::move(command.second), session);
    });
  };
  auto carried = carried_request_from(request, carrier.origin().size());
  if (!carried) {
    std::fprintf(stderr, "PAVO Mail could not send a page request: %s\n", carried.error().c_str());
    finish(std::unexpected(CarryFailure{CarryFailure::Kind::unsendable, carried.error()}));
    return;
  }
  // Only while the page that asked is still the window's: one that was replaced meanwhile (a
  // reload, a crash) gets nothing of it sent.
  auto wanted = [document = page_document_, asked_by = page_document_->load()] { return document->load() == asked_by; };
  carrier.carry(std::move(*carried), std::move(finish), std::move(wanted));
}

void Host::on_binding(const json& params) {
  auto name = params.find("name");
  auto payload = params.find("payload");
  if (name == params.end() || !name->is_string() || *name != kBindingName) return;
  if (payload == params.end() || !payload->is_string()) return;
  auto context = params.find("executionContextId");
  int context_id = context != params.end() && context->is_number_integer() ? context->get<int>() : 0;
  // Who sent it is judged as it arrives, even when it is read later. Only the top document's own
  // context is heard: a frame inside it (a mail body on the app's origin), an isolated world or a
  // debugging client's context gets neither an answer nor a command run.
  const std::string* origin = bridge_contexts_.origin(context_id);
  if (!origin) {
    report_refused_binding();
    return;
  }
  Caller caller{options_.window_label, *origin == kAppOrigin};
  // A large message is read on a thread of its own: the page's other commands, the other
  // contexts and the browser's events go on meanwhile; this context's later commands wait
  // for it, so that they keep their order.
  page_lanes_.read(weak_from_this(), context_id, payload->get_ref<const std::string&>(),
                   [context_id, caller = std::move(caller)](std::string_view text) mutable {
                     return PageMessage{context_id, std::move(caller), read_binding_message(text)};
                   });
}

void Host::report_refused_binding() {
  // One line a second at most, however often it is tried.
  auto now = std::chrono::steady_clock::now();
  if (last_refusal_report_ && now - *last_refusal_report_ < std::chrono::seconds(1)) return;
  last_refusal_report_ = now;
  std::fputs("PAVO Mail refused a page command from outside the window's top document\n", stderr);
}

void Host::dispatch_page_message(PageMessage& page) {
  BindingMessage& message = page.message;
  if (!message.id) return;  // nothing to answer to
  const int context_id = page.context_id;
  std::int64_t id = *message.id;
  std::weak_ptr<Host> weak = weak_from_this();
  std::shared_ptr<asio::io_context> loop = io_;
  Responder responder = make_responder(message.command, [weak, loop, context_id, id](bool ok, std::string json_text) {
    asio::post(*loop, [weak, context_id, id, ok, text = std::move(json_text)] {
      if (auto self = weak.lock()) self->answer(context_id, id, ok, text);
    });
  });
  if (!message.error.empty()) {
    responder.reject(std::move(message.error));
    return;
  }
  dispatcher_.dispatch(message.command, std::move(message.args), page.caller, std::move(responder));
}

void Host::answer(int context_id, std::int64_t id, bool ok, const std::string& json_text) {
  if (!devtools_ || !devtools_->open() || session_.empty()) return;
  // An answer too large for the pipe would end the browser's connection: it is refused instead.
  const bool fits = json_text.size() <= kMaxPageMessage;
  std::string expression = "window.__PAVO_SHELL_SETTLE__(" + std::to_string(id) + "," + (ok && fits ? "true" : "false") +
                           "," + (fits ? json_text : json_text_of_oversized_answer(json_text.size())) + ")";
  devtools_->send("Runtime.evaluate",
                  {{"expression", std::move(expression)}, {"contextId", context_id}, {"silent", true}},
                  session_);
}

void Host::close() {
  if (ended_ || closing_) return;
  closing_ = true;
  if (!devtools_ || !devtools_->open()) {
    end();
    return;
  }
  devtools_->send("Browser.close");
  // Should the browser not leave, the loop ends anyway.
  auto timer = std::make_shared<asio::steady_timer>(*io_, std::chrono::seconds(5));
  std::weak_ptr<Host> weak = weak_from_this();
  timer->async_wait([weak, timer](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->end();
  });
}

void Host::end() {
  if (ended_) return;
  ended_ = true;
  carriers_.clear();  // requests in flight fail; nothing more goes out
  if (first_document_) first_document_->stop();
  if (devtools_) devtools_->close();
  if (on_end_) {
    auto done = std::move(on_end_);
    done();
  }
}

}  // namespace window_shell
