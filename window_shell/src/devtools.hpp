#pragma once
// A DevTools protocol client over the browser's debugging pipe: NUL-terminated JSON messages,
// commands matched to their answers by id, events handed to one handler. Runs on one io_context.
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lane_reader.hpp"
#include "pavo/unique_fd.hpp"

namespace window_shell {

// The order a browser message keeps, found from its two ends without reading all of it: that
// of its session (empty: the browser itself), and for a page's message (a binding call) that
// of its execution context within the session.
std::string message_lane(std::string_view text);

class DevTools : public std::enable_shared_from_this<DevTools> {
 public:
  // Gets the whole answer: {"result": ...} or {"error": {...}}.
  using Callback = std::function<void(const nlohmann::json& answer)>;
  // Gets the whole answer and may take it apart.
  using RawCallback = std::function<void(nlohmann::json& answer)>;
  using EventHandler =
      std::function<void(const std::string& method, const nlohmann::json& params, const std::string& session)>;
  // Sees every event before the handler; returning true keeps it from the handler.
  using EventFilter = std::function<bool(nlohmann::json& message)>;

  DevTools(asio::io_context& io, pavo::UniqueFd to_browser, pavo::UniqueFd from_browser);

  // Starts reading; `on_closed` runs once when the browser's end of the pipe closes.
  void start(EventHandler on_event, std::function<void()> on_closed);
  // Sends a command (on the io_context's thread); `session` empty = the browser itself.
  void send(const std::string& method, nlohmann::json params = nlohmann::json::object(),
            const std::string& session = {},
            Callback callback = {});
  void send_raw(const std::string& method, nlohmann::json params, const std::string& session, RawCallback callback);
  void set_event_filter(EventFilter filter) { filter_ = std::move(filter); }
  // Sends a command whose params are given as JSON text already (large bodies are written once
  // and not copied through a JSON value); no answer is awaited.
  void send_prepared(const std::string& method, std::string_view params_json, const std::string& session = {});
  // Closes both directions; pending callbacks are dropped.
  void close();
  bool open() const { return open_; }
  // How the browser's end of the pipe went, once it did: "closed" when the browser closed it,
  // else "failed reading: ..." or "failed writing: ..."; empty while open or when closed here.
  const std::string& end_reason() const { return end_reason_; }

 private:
  void read_more();
  void write_next();
  void on_message(std::string_view text);
  void deliver(nlohmann::json& message);
  void closed(const char* direction, std::error_code ec);

  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor in_;
  std::array<char, 1 << 16> chunk_{};
  std::string received_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool open_ = true;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, RawCallback> waiting_;
  EventHandler on_event_;
  EventFilter filter_;
  std::function<void()> on_closed_;
  std::string end_reason_;
  // Reads the messages, the large ones off the event loop, and keeps their order per lane.
  LaneReader<std::string, nlohmann::json> lanes_{in_.get_executor(),
                                                 [this](nlohmann::json& message) { deliver(message); }};
};

}  // namespace window_shell
