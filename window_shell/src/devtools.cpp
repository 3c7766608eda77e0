/*
 * Reads NUL-terminated JSON messages from the browser's pipe and writes commands to it, one write
 * at a time from a queue. Each message read is keyed by message_lane and handed to the lane
 * reader, which parses it with parse_message and calls deliver in order within its lane. deliver
 * hands answers to the callback waiting under their id and events, past the filter, to the
 * handler. A failure in either direction goes through closed, which records the reason, closes
 * both ends and runs on_closed once. The asynchronous handlers hold shared_from_this, so the
 * object must be owned by a shared_ptr before start.
 */
#include "devtools.hpp"

#include "binding_message.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <cstdio>
#include <cstdlib>

namespace window_shell {
namespace {

// PAVO_SHELL_TRACE=1 writes the protocol traffic to standard error (cut to 300 characters).
bool tracing() {
  // Decided once, on the first call: any non-empty value other than "0" (for example "1" or "yes")
  // turns tracing on, and later changes to the environment are not seen.
  static const bool on = [] {
    const char* value = std::getenv("PAVO_SHELL_TRACE");
    return value && *value && std::string_view(value) != "0";
  }();
  return on;
}

// Milliseconds since this process started, so that a trace shows where the start-up time goes.
double process_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // The start is read once; the command name in /proc/self/stat sits in parentheses and may hold
  // spaces, so fields are counted from after the last ')' (at + 2 skips ") "). The loop reads
  // fields 3 to 21, so the next read gives field 22; when the file cannot be read, ticks stay 0
  // and the result is the time since boot.
  static const double started = [] {
    // Field 22 of /proc/self/stat: the process start in clock ticks since boot.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t at = text.rfind(')');
    std::istringstream rest(at == std::string::npos ? std::string() : text.substr(at + 2));
    std::string field;
    for (int i = 3; i < 22 && rest >> field;) ++i;
    unsigned long long ticks = 0;
    rest >> ticks;
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }();
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - started;
}

void trace(const char* direction, std::string_view text) {
  // The precision in %.*s bounds the output, so the view need not be NUL-terminated.
  if (tracing())
    std::fprintf(stderr, "%8.1f %s %.*s\n", process_ms(), direction,
                 static_cast<int>(std::min<std::size_t>(text.size(), 300)), text.data());
}

// A browser message as a JSON value; discarded when it cannot be read.
nlohmann::json parse_message(std::string_view text) {
  // With exceptions off, bad input yields a discarded value instead of throwing.
  auto message = nlohmann::json::parse(text, nullptr, false);
  // A page string holding an unpaired surrogate reaches us as an escape that the JSON reader
  // refuses; it is kept as text so that the message is still delivered and judged further on.
  if (message.is_discarded())
    message = nlohmann::json::parse(repair_json_text(text, Unpaired::as_text), nullptr, false);
  // May still be discarded; deliver then drops it.
  return message;
}

}  // namespace

// Example: {"method":"X","params":{},"sessionId":"AB"} gives the lane "AB" and moves end to the
// comma before the session member; with params ending in ,"executionContextId":7} and method
// Runtime.bindingCalled it gives "AB#7", and "#7" without a session.
std::string message_lane(std::string_view text) {
  // The browser writes the session last: ...,"sessionId":"<id>"}. (A member of a nested object
  // would be followed by more than one closing brace, and a quote inside a string is escaped.)
  constexpr std::string_view kSession = "\"sessionId\":\"";
  std::string lane;
  std::size_t end = text.empty() ? 0 : text.size() - 1;  // just after the params' closing brace
  // The size bound keeps the index arithmetic below from running before the start of the text.
  if (text.ends_with("\"}") && text.size() >= kSession.size() + 3) {
    const std::size_t close = text.size() - 2;
    const std::size_t open = text.rfind('"', close - 1);
    // Ensures member is at least 1, so text[member - 1] is in range.
    if (open != std::string_view::npos && open + 1 >= kSession.size() + 1) {
      const std::size_t member = open + 1 - kSession.size();
      const std::string_view id = text.substr(open + 1, close - open - 1);
      // An id holding a backslash is not taken, and the lane stays empty.
      if (text.substr(member, kSession.size()) == kSession && text[member - 1] == ',' &&
          id.find('\\') == std::string_view::npos) {
        lane = id;
        end = member - 1;
      }
    }
  }
  // A page's message: {"method":"Runtime.bindingCalled","params":{...,"executionContextId":<n>}
  constexpr std::string_view kBinding = "{\"method\":\"Runtime.bindingCalled\",";
  constexpr std::string_view kContext = ",\"executionContextId\":";
  // text[end - 1] must be the params' closing brace; anything else keeps the session lane alone.
  if (!text.starts_with(kBinding) || end == 0 || text[end - 1] != '}') return lane;
  const std::size_t digits_end = end - 1;
  std::size_t digits = digits_end;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  // No digits, or digits not preceded by the context key: the session lane alone.
  if (digits == digits_end || digits < kContext.size() ||
      text.substr(digits - kContext.size(), kContext.size()) != kContext)
    return lane;
  lane.append("#").append(text.substr(digits, digits_end - digits));
  return lane;
}

DevTools::DevTools(asio::io_context& io, pavo::UniqueFd to_browser, pavo::UniqueFd from_browser)
    : out_(io, to_browser.release()), in_(io, from_browser.release()) {}

void DevTools::start(EventHandler on_event, std::function<void()> on_closed) {
  on_event_ = std::move(on_event);
  on_closed_ = std::move(on_closed);
  read_more();
}

void DevTools::send(const std::string& method, nlohmann::json params, const std::string& session,
                    Callback callback) {
  // An empty Callback stays an empty RawCallback, so no answer is waited for.
  send_raw(method, std::move(params), session, callback ? RawCallback(std::move(callback)) : RawCallback());
}

void DevTools::send_raw(const std::string& method, nlohmann::json params, const std::string& session,
                        RawCallback callback) {
  // After close, commands are dropped and their callbacks never run.
  if (!open_) return;
  // Ids start at 1 and are shared with send_prepared, so every command sent carries a different
  // id.
  std::int64_t id = next_id_++;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  // Only commands with a callback are remembered; deliver drops answers to the others.
  if (callback) waiting_.emplace(id, std::move(callback));
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  trace(">>", text);
  // The NUL ends the message on the pipe.
  text.push_back('\0');
  queue_.push_back(std::move(text));
  // Only one write is in flight; when one is, its completion sends the rest.
  if (!writing_) write_next();
}

void DevTools::send_prepared(const std::string& method, std::string_view params_json, const std::string& session) {
  if (!open_) return;
  // Nothing waits under this id, so its answer is dropped in deliver.
  nlohmann::json head{{"id", next_id_++}, {"method", method}};
  if (!session.empty()) head["sessionId"] = session;
  std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // params_json is spliced in as given, without being checked.
  text.pop_back();  // the closing brace: the params follow
  // 12 bytes cover the 10 of ,"params":, the closing brace and the NUL.
  text.reserve(text.size() + params_json.size() + 12);
  text.append(",\"params\":").append(params_json).append("}");
  trace(">>", text);
  text.push_back('\0');
  queue_.push_back(std::move(text));
  if (!writing_) write_next();
}

void DevTools::write_next() {
  if (queue_.empty() || !open_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // The front string stays queued until it is written, so the buffer stays valid; it is popped
  // only on success.
  asio::async_write(out_, asio::buffer(queue_.front()),
                    [self = shared_from_this()](std::error_code ec, std::size_t) {
                      if (ec) {
                        self->closed("writing", ec);
                        return;
                      }
                      self->queue_.pop_front();
                      self->write_next();
                    });
}

void DevTools::read_more() {
  in_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
    if (ec) {
      self->closed("reading", ec);
      return;
    }
    // Only the newly appended bytes are searched for the first NUL, since the earlier ones held
    // none.
    std::size_t start = self->received_.size();
    self->received_.append(self->chunk_.data(), n);
    std::size_t begin = 0;
    for (std::size_t nul = self->received_.find('\0', start); nul != std::string::npos;
         nul = self->received_.find('\0', begin)) {
      // The view points into received_, which is erased after the loop.
      self->on_message(std::string_view(self->received_).substr(begin, nul - begin));
      // Handling a message may close the client; received_ is then left as it is.
      if (!self->open_) return;
      begin = nul + 1;
    }
    // Keeps the incomplete tail for the next read.
    self->received_.erase(0, begin);
    self->read_more();
  });
}

void DevTools::on_message(std::string_view text) {
  trace("<<", text);
  // What comes after a large message in the same lane waits for it; the other lanes go on.
  lanes_.read(weak_from_this(), message_lane(text), text,
              [](std::string_view message) { return parse_message(message); });
}

void DevTools::deliver(nlohmann::json& message) {
  // Messages that are not JSON objects, or that arrive after close, are dropped.
  if (!open_ || message.is_discarded() || !message.is_object()) return;
  auto id = message.find("id");
  if (id != message.end() && id->is_number_integer()) {
    auto waiting = waiting_.find(id->get<std::int64_t>());
    if (waiting == waiting_.end()) return;
    // Moved out and erased before the call, so the callback may send commands or close without
    // touching the erased entry.
    RawCallback callback = std::move(waiting->second);
    waiting_.erase(waiting);
    callback(message);
    return;
  }
  // The filter sees events only, never answers.
  if (filter_ && filter_(message)) return;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || !on_event_) return;
  std::string session = message.value("sessionId", std::string());
  // Static, so the reference passed to the handler stays valid.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto params = message.find("params");
  on_event_(method->get<std::string>(), params != message.end() ? *params : kEmpty, session);
}

void DevTools::closed(const char* direction, std::error_code ec) {
  // Only the first failure counts; the other direction's operation, cancelled by close, ends here.
  if (!open_) return;
  // End of file gives "closed"; other errors give, for example, "failed writing: Broken pipe".
  end_reason_ = ec == asio::error::eof ? std::string("closed") : std::string("failed ") + direction + ": " + ec.message();
  close();
  if (on_closed_) {
    // Moved out first, so it runs at most once even if it re-enters.
    auto done = std::move(on_closed_);
    done();
  }
}

void DevTools::close() {
  open_ = false;
  lanes_.clear();
  std::error_code ignored;
  // Errors on closing are ignored; pending operations then complete with an error, and closed
  // returns at once because open_ is false.
  out_.close(ignored);
  in_.close(ignored);
  waiting_.clear();
  queue_.clear();
}

}  // namespace window_shell
