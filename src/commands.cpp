// The command table: six names, gui_api_base in place, the rest as tasks of their own.
#include "commands.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "auth_login.hpp"
#include "pavo/runtime.hpp"
#include "shell_commands.hpp"

namespace pavo_mail {
namespace {

using Json = nlohmann::ordered_json;
using window_shell::Responder;

// These overloads turn each kind of command result into the JSON the page receives: a string
// becomes a JSON string, JSON passes through and void becomes null. A failure keeps its message in
// every case.
pavo::Result<Json> as_json(pavo::Result<std::string> result) {
  if (!result) return pavo::fail(std::move(result.error()));
  return Json(std::move(*result));
}
pavo::Result<Json> as_json(pavo::Result<Json> result) { return result; }
pavo::Result<Json> as_json(pavo::Result<void> result) {
  if (!result) return pavo::fail(std::move(result.error()));
  return Json(nullptr);
}

// Runs one command body (not started before this awaits it) and answers the page with its
// value or message.
template <class T>
pavo::runtime::Task<void> answer(Responder responder, pavo::runtime::Task<pavo::Result<T>> body) {
  pavo::Result<Json> result;
  // An exception thrown while the body runs becomes a failure carrying what() as its text, instead
  // of escaping a task nobody awaits.
  try {
    result = as_json(co_await std::move(body));
  } catch (const std::exception& error) {
    result = pavo::fail(error.what());
  }
  // Success, failure and a caught exception all reach this single answer to the page.
  responder.respond(std::move(result));
}

// The `url` argument: present and a JSON string.
pavo::Result<std::string> url_argument(const nlohmann::json& args) {
  // Both a non-object argument value and a missing key give this message.
  if (!args.is_object() || !args.contains("url")) return pavo::fail("command login_google missing required key url");
  // get throws when url is not a JSON string, for example a number. The catch turns that into the
  // library's message.
  try {
    return args.at("url").get<std::string>();
  } catch (const nlohmann::json::exception& error) {
    return pavo::fail(error.what());
  }
}

// A bad url is rejected here, and login_google is never started for it.
pavo::runtime::Task<void> run_login_google(Responder responder, nlohmann::json args) {
  auto url = url_argument(args);
  if (!url) {
    responder.reject(std::move(url.error()));
    co_return;
  }
  co_await answer(std::move(responder), mail_desktop_bridge::login_google(std::move(*url)));
}

bool is(std::string_view name, std::string_view entry) { return name == entry; }

}  // namespace

pavo::Result<std::string> gui_api_base() {
  auto address = desktop_instance::gui_address();
  if (!address) return pavo::fail(address.error());
  return "http://" + address->to_string();
}

// Returns true once a known command has been answered or handed to a detached task, and false for
// any other name, which is left unanswered here. The switch picks by name length first:
// gui_session and pavo_logout have 11 characters, gui_api_base and login_google 12, pavo_identity
// 13 and pavo_auth_login 15.
bool invoke_handler(window_shell::Invoke& request) {
  const std::string_view name = request.command;
  Responder responder = request.responder;
  // A new command must go under the case of its own length, or it is never matched.
  switch (name.size()) {
    case 11:
      if (is(name, "gui_session")) {
        pavo::runtime::spawn_detached(answer(std::move(responder), mail_desktop_bridge::gui_session()));
        return true;
      }
      if (is(name, "pavo_logout")) {
        pavo::runtime::spawn_detached(answer(std::move(responder), mail_desktop_bridge::pavo_logout()));
        return true;
      }
      return false;
    case 12:
      // This command needs no task: the address is read and the page is answered before returning.
      if (is(name, "gui_api_base")) {
        auto base = gui_api_base();
        if (base) {
          responder.resolve(Json(std::move(*base)));
        } else {
          responder.reject(std::move(base.error()));
        }
        return true;
      }
      if (is(name, "login_google")) {
        // The task gets its own json value of the arguments, held in its frame, so it needs
        // nothing from request after this returns.
        pavo::runtime::spawn_detached(run_login_google(std::move(responder), request.args));
        return true;
      }
      return false;
    case 13:
      if (is(name, "pavo_identity")) {
        pavo::runtime::spawn_detached(answer(std::move(responder), mail_desktop_bridge::pavo_identity()));
        return true;
      }
      return false;
    case 15:
      if (is(name, "pavo_auth_login")) {
        pavo::runtime::spawn_detached(answer(std::move(responder), pavo_session::pavo_auth_login()));
        return true;
      }
      return false;
    default:
      return false;
  }
}

// The checks run in order. A missing main window fails first, before the lock is taken. Then,
// under the lock's mutex, a poisoned lock fails, and a present instance must report ready. With no
// instance, setup succeeds.
pavo::Result<void> setup(window_shell::App& app, DesktopLock& desktop_lock) {
  if (!app.get_webview_window("main")) return pavo::fail("PAVO Mail main window was not created");
  std::lock_guard guard(desktop_lock.mutex);
  if (desktop_lock.poisoned) return pavo::fail("desktop lock poisoned");
  if (desktop_lock.instance) {
    auto ready = desktop_lock.instance->ready();
    if (!ready) return pavo::fail(ready.error());
  }
  return {};
}

}  // namespace pavo_mail
