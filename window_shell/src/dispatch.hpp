#pragma once
// Routing one page request: the access list first, then the plug-in or the command handler.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access.hpp"
#include "window_shell/app.hpp"

namespace window_shell {

// Receives the answer of one request, on any thread: ok with the JSON text of the value, or
// not ok with the JSON text of the message string.
using Deliver = std::function<void(bool ok, std::string json)>;

struct Responder::State {
  State(std::string command, Deliver deliver) : command(std::move(command)), deliver(std::move(deliver)) {}
  ~State();
  void answer(bool ok, std::string json);

  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder make_responder(std::string command, Deliver deliver);

class Dispatcher {
 public:
  Dispatcher(const Context& context, std::vector<std::unique_ptr<Plugin>>& plugins, InvokeHandler& handler)
      : context_(context), plugins_(plugins), handler_(handler) {}

  void set_app(App* app) { app_ = app; }

  // Checks the access list and hands the request on; every outcome answers through `responder`.
  void dispatch(const std::string& command, nlohmann::json args, const Caller& caller, Responder responder);

 private:
  const Context& context_;
  std::vector<std::unique_ptr<Plugin>>& plugins_;
  InvokeHandler& handler_;
  App* app_ = nullptr;
};

}  // namespace window_shell
