#pragma once
// A strict WebSocket (RFC 6455) server side without extensions: the handshake key, the frames a
// server sends, and a reader that turns a client's bytes into messages, pings and a close.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace window_shell::devtools_proxy {

// Close codes the reader reports.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);
// A Sec-WebSocket-Key is valid when it is the base64 form of exactly 16 bytes.
bool valid_websocket_key(std::string_view key);
bool valid_utf8(std::string_view text);

// A server frame (never masked) holding a whole message or control payload.
enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };
// The frame header for a payload of `size` bytes; the payload follows it unchanged.
std::string frame_header(Opcode opcode, std::uint64_t size);
std::string close_payload(std::uint16_t code, std::string_view reason = {});

// Reads a client's frames: each must be masked, reserved bits clear, control frames whole and
// short, lengths in their shortest form, fragments in order, text valid UTF-8, messages no
// larger than the bound. Any breach ends the reading with the close code to send.
class FrameReader {
 public:
  struct Event {
    enum Kind { none, message, ping, pong, close, failed } kind = none;
    std::string payload;        // message data, ping/pong data, close reason
    bool text = false;          // message: a text message
    std::uint16_t code = 0;     // close: the peer's code (1005 when it sent none); failed: ours
  };

  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Takes more bytes from the connection.
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete event, or `none` when more bytes are needed. After `close` or `failed`
  // nothing further is read.
  Event next();

 private:
  Event fail(std::uint16_t code);

  std::size_t max_message_;
  std::string buffer_;
  std::size_t used_ = 0;
  bool in_message_ = false;
  bool message_text_ = false;
  std::string message_;
  bool done_ = false;
};

}  // namespace window_shell::devtools_proxy
