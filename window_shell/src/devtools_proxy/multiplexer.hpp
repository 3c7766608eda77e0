#pragma once
// Shares the browser's one debugging pipe among outside clients. Each client gets a browser
// session of its own (so its target discovery, auto-attach and domains are its own), sees the
// sessions it attaches and nothing else, and keeps its own command ids; the shell's own
// traffic on the pipe goes on untouched and unseen.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "devtools.hpp"
#include "pavo/result.hpp"

namespace window_shell::devtools_proxy {

using ClientId = std::uint64_t;

class Multiplexer : public std::enable_shared_from_this<Multiplexer> {
 public:
  using Sink = std::function<void(std::string text)>;  // one message for the client
  using Closer = std::function<void()>;                // the client's connection must end
  using Ready = std::function<void(std::optional<ClientId>)>;
  using Answer = std::function<void(pavo::Result<nlohmann::json>)>;

  explicit Multiplexer(std::shared_ptr<DevTools> pipe) : pipe_(std::move(pipe)) {}

  // Starts routing the clients' events away from the shell.
  void start();
  // Opens a client for the whole browser (`target_id` empty) or for one target; `ready` gets
  // its id, or none when the browser refused (an unknown target, say).
  void open(const std::string& target_id, Sink sink, Closer closer, Ready ready);
  // One message the client sent.
  void receive(ClientId id, std::string_view text);
  // The client is gone: its sessions are detached.
  void close(ClientId id);

  // Browser.getVersion, and the targets a client may attach to.
  void browser_version(Answer answer);
  void targets(Answer answer);

  std::size_t client_count() const { return clients_.size(); }

 private:
  struct Client {
    Sink sink;
    Closer closer;
    std::string browser_session;      // attached for this client alone
    std::string base_session;         // where its messages without a session go
    std::set<std::string> sessions;   // sessions it may address (base included)
  };

  bool route_event(nlohmann::json& message);
  void adopt(ClientId id, Client& client, const std::string& session);
  void forget(const std::string& session);
  void reply_error(Client& client, const nlohmann::json& id, int code, const std::string& text,
                   const std::string& session = {});

  std::shared_ptr<DevTools> pipe_;
  std::map<ClientId, Client> clients_;
  std::unordered_map<std::string, ClientId> owners_;
  // Sessions of clients that left, until the browser confirms they are detached.
  std::unordered_map<std::string, ClientId> retired_;
  // Browser sessions being attached for clients: the browser announces them to the shell's
  // own session before it answers.
  int pending_browser_sessions_ = 0;
  std::set<std::string> announced_;
  ClientId next_id_ = 1;
};

}  // namespace window_shell::devtools_proxy
