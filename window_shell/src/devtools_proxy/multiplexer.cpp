#include "devtools_proxy/multiplexer.hpp"

#include <cstdio>

#include "devtools_proxy/client_command.hpp"

namespace window_shell::devtools_proxy {
namespace {

using nlohmann::json;

// A browser answer that does not have the expected shape must not take the event loop down.
template <class F>
DevTools::RawCallback guarded(F f) {
  return [f = std::move(f)](json& message) mutable {
    try {
      f(message);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "PAVO Mail debugging port dropped a browser answer: %s\n", error.what());
    }
  };
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string string_at(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The session a command's answer hands out.
std::string new_session(const std::string& method, const json& answer) {
  if (method != "Target.attachToTarget" && method != "Target.attachToBrowserTarget") return {};
  auto result = answer.find("result");
  return result == answer.end() ? std::string() : string_at(*result, "sessionId");
}

}  // namespace

void Multiplexer::start() {
  std::weak_ptr<Multiplexer> weak = weak_from_this();
  pipe_->set_event_filter([weak](json& message) {
    auto self = weak.lock();
    if (!self) return false;
    try {
      return self->route_event(message);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "PAVO Mail debugging port dropped a browser event: %s\n", error.what());
      return true;
    }
  });
}

void Multiplexer::open(const std::string& target_id, Sink sink, Closer closer, Ready ready) {
  std::weak_ptr<Multiplexer> weak = weak_from_this();
  ++pending_browser_sessions_;
  pipe_->send_raw(
      "Target.attachToBrowserTarget", json::object(), {},
      guarded([weak, target_id, sink = std::move(sink), closer = std::move(closer), ready = std::move(ready)](json& answer) mutable {
        auto self = weak.lock();
        if (!self) return;
        --self->pending_browser_sessions_;
        std::string browser_session = string_at(answer.value("result", json::object()), "sessionId");
        self->announced_.erase(browser_session);
        if (browser_session.empty()) {
          ready(std::nullopt);
          return;
        }
        ClientId id = self->next_id_++;
        Client& client = self->clients_[id];
        client.sink = std::move(sink);
        client.closer = std::move(closer);
        client.browser_session = browser_session;
        self->owners_[browser_session] = id;
        if (target_id.empty()) {
          client.base_session = browser_session;
          client.sessions.insert(browser_session);
          ready(id);
          return;
        }
        self->pipe_->send_raw("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, browser_session,
                              guarded([weak, id, ready = std::move(ready)](json& attached) {
                                auto self = weak.lock();
                                if (!self) return;
                                auto it = self->clients_.find(id);
                                if (it == self->clients_.end()) return;
                                std::string session = new_session("Target.attachToTarget", attached);
                                if (session.empty()) {
                                  self->close(id);
                                  ready(std::nullopt);
                                  return;
                                }
                                it->second.base_session = session;
                                self->adopt(id, it->second, session);
                                ready(id);
                              }));
      }));
}

void Multiplexer::adopt(ClientId id, Client& client, const std::string& session) {
  client.sessions.insert(session);
  owners_[session] = id;
}

void Multiplexer::forget(const std::string& session) {
  auto owner = owners_.find(session);
  if (owner == owners_.end()) return;
  auto client = clients_.find(owner->second);
  if (client != clients_.end()) client->second.sessions.erase(session);
  owners_.erase(owner);
}

void Multiplexer::reply_error(Client& client, const json& id, int code, const std::string& text,
                              const std::string& session) {
  json answer{{"error", {{"code", code}, {"message", text}}}};
  if (!id.is_null()) answer["id"] = id;
  if (!session.empty()) answer["sessionId"] = session;
  client.sink(dump(answer));
}

void Multiplexer::receive(ClientId id, std::string_view text) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  ClientCommand command = read_client_command(text);
  if (command.error_code != 0) {
    reply_error(client, command.id, command.error_code, command.error);
    return;
  }
  const json& client_id = command.id;
  std::string session = client.base_session;
  if (const auto& named = command.session) {
    if (!named->is_string() || !client.sessions.contains(named->get<std::string>())) {
      reply_error(client, client_id, -32001, "Session with given id not found.",
                  named->is_string() ? named->get<std::string>() : std::string());
      return;
    }
    session = named->get<std::string>();
  }
  json params = json::object();
  if (command.params) {
    if (!command.params->is_object()) {
      reply_error(client, client_id, -32602, "Invalid parameters", session == client.base_session ? "" : session);
      return;
    }
    params = std::move(*command.params);
  }
  std::string name = std::move(command.method);
  std::weak_ptr<Multiplexer> weak = weak_from_this();
  pipe_->send_raw(name, std::move(params), session, guarded([weak, id, client_id, name](json& answer) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->clients_.find(id);
    if (it == self->clients_.end()) return;
    Client& client = it->second;
    answer["id"] = client_id;
    if (auto s = answer.find("sessionId"); s != answer.end() && s->is_string() && *s == client.base_session)
      answer.erase(s);
    if (std::string session = new_session(name, answer); !session.empty()) self->adopt(id, client, session);
    client.sink(dump(answer));
  }));
}

bool Multiplexer::route_event(json& message) {
  auto session_field = message.find("sessionId");
  const std::string method = string_at(message, "method");
  const std::string about = message.contains("params") ? string_at(message["params"], "sessionId") : std::string();
  const bool attach_event = method == "Target.attachedToTarget" || method == "Target.detachedFromTarget";
  if (session_field == message.end() || !session_field->is_string()) {
    // The shell's own session: only news about the clients' browser sessions is kept from it.
    if (!attach_event || about.empty()) return false;
    if (retired_.erase(about) > 0 || announced_.erase(about) > 0) return true;
    if (method == "Target.attachedToTarget" && pending_browser_sessions_ > 0) {
      const json& params = message["params"];
      if (params.contains("targetInfo") && string_at(params["targetInfo"], "type") == "browser") {
        announced_.insert(about);
        return true;
      }
    }
    auto owner = owners_.find(about);
    if (owner == owners_.end()) return false;
    if (method == "Target.detachedFromTarget") {
      ClientId id = owner->second;
      forget(about);
      auto client = clients_.find(id);
      if (client != clients_.end() && client->second.closer) {
        Closer closer = client->second.closer;  // it may end the client
        closer();
      }
    }
    return true;
  }
  const std::string session = session_field->get<std::string>();
  if (auto retired = retired_.find(session); retired != retired_.end()) {
    if (method == "Target.detachedFromTarget" && !about.empty()) retired_.erase(about);
    return true;
  }
  auto owner = owners_.find(session);
  if (owner == owners_.end()) return false;
  const ClientId id = owner->second;
  auto it = clients_.find(id);
  if (it == clients_.end()) return true;
  Client& client = it->second;
  bool target_gone = false;
  if (method == "Target.attachedToTarget" && !about.empty()) {
    adopt(id, client, about);
  } else if (method == "Target.detachedFromTarget" && !about.empty()) {
    target_gone = about == client.base_session;
    forget(about);
  }
  if (client.sessions.contains(session)) {
    if (session == client.base_session) message.erase("sessionId");
    client.sink(dump(message));
  }
  if (target_gone && client.closer) {
    Closer closer = client.closer;  // it may end the client
    closer();
  }
  return true;
}

void Multiplexer::close(ClientId id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client client = std::move(it->second);
  clients_.erase(it);
  std::vector<std::string> left;
  for (auto owner = owners_.begin(); owner != owners_.end();) {
    if (owner->second == id) {
      retired_[owner->first] = id;
      left.push_back(owner->first);
      owner = owners_.erase(owner);
    } else {
      ++owner;
    }
  }
  if (client.browser_session.empty()) return;
  // Its sessions end with its browser session; until then their events are dropped.
  std::weak_ptr<Multiplexer> weak = weak_from_this();
  pipe_->send_raw("Target.detachFromTarget", {{"sessionId", client.browser_session}}, {},
                  [weak, left = std::move(left), browser = client.browser_session](json&) {
                    auto self = weak.lock();
                    if (!self) return;
                    // The browser session's own notice to the shell's session may still follow.
                    for (const auto& session : left)
                      if (session != browser) self->retired_.erase(session);
                  });
}

void Multiplexer::browser_version(Answer answer) {
  pipe_->send_raw("Browser.getVersion", json::object(), {}, guarded([answer = std::move(answer)](json& reply) {
    if (!reply.contains("result") || !reply["result"].is_object()) {
      answer(pavo::fail("the browser did not tell its version"));
      return;
    }
    answer(std::move(reply["result"]));
  }));
}

void Multiplexer::targets(Answer answer) {
  pipe_->send_raw("Target.getTargets", json::object(), {}, guarded([answer = std::move(answer)](json& reply) {
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object() || !(*result)["targetInfos"].is_array()) {
      answer(pavo::fail("the browser did not list its targets"));
      return;
    }
    answer(std::move((*result)["targetInfos"]));
  }));
}

}  // namespace window_shell::devtools_proxy
