#include "dispatch.hpp"

#include <exception>

namespace window_shell {
namespace {

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string not_available(std::string_view command) {
  return "Command \"" + std::string(command) + "\" is not available in this application";
}

}  // namespace

Responder::State::~State() {
  if (!answered.exchange(true) && deliver)
    deliver(false, json_text("Command \"" + command + "\" ended without an answer"));
}

void Responder::State::answer(bool ok, std::string json) {
  if (answered.exchange(true)) return;
  if (deliver) deliver(ok, std::move(json));
}

void Responder::resolve(nlohmann::ordered_json value) const {
  if (state_) state_->answer(true, json_text(value));
}

void Responder::reject(std::string message) const {
  if (state_) state_->answer(false, json_text(message));
}

void Responder::respond(pavo::Result<nlohmann::ordered_json> result) const {
  if (result)
    resolve(std::move(*result));
  else
    reject(std::move(result.error()));
}

Responder make_responder(std::string command, Deliver deliver) {
  return Responder(std::make_shared<Responder::State>(std::move(command), std::move(deliver)));
}

void Dispatcher::dispatch(const std::string& command, nlohmann::json args, const Caller& caller,
                          Responder responder) {
  auto scope = check_access(context_, command, caller);
  if (!scope) {
    responder.reject(scope.error());
    return;
  }
  if (!args.is_object()) args = nlohmann::json::object();
  Invoke request{command, std::move(args), caller.window_label, *scope, app_, responder};
  try {
    if (command.starts_with("plugin:")) {
      auto bar = command.find('|');
      if (bar != std::string::npos) {
        std::string_view name = std::string_view(command).substr(7, bar - 7);
        std::string_view sub = std::string_view(command).substr(bar + 1);
        for (auto& plugin : plugins_)
          if (plugin->name() == name && plugin->handle(sub, request)) return;
      }
    } else if (handler_ && handler_(request)) {
      return;
    }
  } catch (const std::exception& error) {
    responder.reject("Command \"" + command + "\" failed: " + error.what());
    return;
  }
  responder.reject(not_available(command));
}

}  // namespace window_shell
