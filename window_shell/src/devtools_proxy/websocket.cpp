#include "devtools_proxy/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace window_shell::devtools_proxy {
namespace {

constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input.append(kHandshakeGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out{};
  int written = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
}

bool valid_websocket_key(std::string_view key) {
  // 16 bytes are 22 base64 characters and "==", the last character carrying 2 bits.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (base64_value(key[i]) < 0) return false;
  return (base64_value(key[21]) & 0x0F) == 0;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int extra;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

std::string frame_header(Opcode opcode, std::uint64_t size) {
  std::string header;
  header.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (size < 126) {
    header.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    header.push_back(static_cast<char>(size >> 8));
    header.push_back(static_cast<char>(size & 0xFF));
  } else {
    header.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  return header;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, 123));
  return payload;
}

FrameReader::Event FrameReader::fail(std::uint16_t code) {
  done_ = true;
  buffer_.clear();
  used_ = 0;
  message_.clear();
  Event event;
  event.kind = Event::failed;
  event.code = code;
  return event;
}

FrameReader::Event FrameReader::next() {
  while (!done_) {
    if (used_ > 0 && (used_ == buffer_.size() || used_ >= (1u << 20))) {
      buffer_.erase(0, used_);
      used_ = 0;
    }
    const std::size_t available = buffer_.size() - used_;
    if (available < 2) return {};
    const auto* at = reinterpret_cast<const unsigned char*>(buffer_.data() + used_);
    const bool fin = (at[0] & 0x80) != 0;
    const unsigned op = at[0] & 0x0F;
    if ((at[0] & 0x70) != 0) return fail(kCloseProtocolError);  // no extension was agreed
    if ((at[1] & 0x80) == 0) return fail(kCloseProtocolError);  // clients must mask
    const bool control = op >= 8;
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) return fail(kCloseProtocolError);
    std::uint64_t length = at[1] & 0x7F;
    std::size_t header = 2;
    if (control && (!fin || length > 125)) return fail(kCloseProtocolError);
    if (length == 126) {
      if (available < 4) return {};
      length = (std::uint64_t{at[2]} << 8) | at[3];
      if (length < 126) return fail(kCloseProtocolError);
      header = 4;
    } else if (length == 127) {
      if (available < 10) return {};
      length = 0;
      for (int k = 0; k < 8; ++k) length = (length << 8) | at[2 + k];
      if ((length >> 63) != 0 || length <= 0xFFFF) return fail(kCloseProtocolError);
      header = 10;
    }
    if (!control && length > max_message_ - std::min(max_message_, message_.size())) return fail(kCloseTooBig);
    if (available < header + 4 + length) return {};
    const unsigned char* mask = at + header;
    const char* data = buffer_.data() + used_ + header + 4;
    std::string payload(static_cast<std::size_t>(length), '\0');
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(data[k] ^ mask[k & 3]);
    used_ += header + 4 + static_cast<std::size_t>(length);

    if (op == 0 || op == 1 || op == 2) {
      if (op == 0 && !in_message_) return fail(kCloseProtocolError);
      if (op != 0 && in_message_) return fail(kCloseProtocolError);
      if (op != 0) {
        in_message_ = true;
        message_text_ = op == 1;
        message_ = std::move(payload);
      } else {
        message_.append(payload);
      }
      if (!fin) continue;
      in_message_ = false;
      if (message_text_ && !valid_utf8(message_)) return fail(kCloseInvalidData);
      Event event;
      event.kind = Event::message;
      event.text = message_text_;
      event.payload = std::move(message_);
      message_.clear();
      return event;
    }
    Event event;
    if (op == 9 || op == 10) {
      event.kind = op == 9 ? Event::ping : Event::pong;
      event.payload = std::move(payload);
      return event;
    }
    // Close.
    if (payload.size() == 1) return fail(kCloseProtocolError);
    event.kind = Event::close;
    event.code = 1005;
    if (payload.size() >= 2) {
      event.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1]));
      if (!valid_close_code(event.code)) return fail(kCloseProtocolError);
      event.payload = payload.substr(2);
      if (!valid_utf8(event.payload)) return fail(kCloseInvalidData);
    }
    done_ = true;
    return event;
  }
  return {};
}

}  // namespace window_shell::devtools_proxy
