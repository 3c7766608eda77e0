// The WebSocket pieces without a socket: handshake key, frames out, and the strict reader.
#include <gtest/gtest.h>

#include <random>

#include "devtools_proxy/websocket.hpp"

namespace window_shell::devtools_proxy {
namespace {

using Kind = FrameReader::Event::Kind;

// A client frame: masked (unless told otherwise), length in its shortest form unless `wide`.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true, int wide = 0) {
  std::string out;
  out.push_back(static_cast<char>(first));
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  std::size_t n = payload.size();
  if (wide == 0 && n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (wide == 16 || (wide == 0 && n <= 0xFFFF)) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t{n} >> shift) & 0xFF));
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  return out;
}

std::string text(std::string_view payload) { return client_frame(0x81, payload); }

TEST(WebSocket, AcceptKeyIsTheOneFromTheStandard) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, KeysMustBeSixteenBytesOfBase64) {
  EXPECT_TRUE(valid_websocket_key("dGhlIHNhbXBsZSBub25jZQ=="));
  for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZR==",
                          "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZXh0cmE="})
    EXPECT_FALSE(valid_websocket_key(bad)) << bad;
}

TEST(WebSocket, FrameHeadersUseTheShortestLength) {
  EXPECT_EQ(frame_header(Opcode::text, 5), std::string("\x81\x05", 2));
  EXPECT_EQ(frame_header(Opcode::text, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(frame_header(Opcode::binary, 70000), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  EXPECT_EQ(frame_header(Opcode::close, 2), std::string("\x88\x02", 2));
  EXPECT_EQ(close_payload(1000, "bye"), std::string("\x03\xe8" "bye", 5));
}

TEST(WebSocket, ReadsMaskedMessagesSplitAnywhere) {
  std::string big(70000, 'x');
  std::string bytes = text("{\"id\":1}") + text(std::string(300, 'y')) + client_frame(0x82, big);
  FrameReader reader(1 << 20);
  std::vector<std::string> got;
  for (char c : bytes) {  // one byte at a time
    reader.feed(std::string_view(&c, 1));
    for (auto event = reader.next(); event.kind != Kind::none; event = reader.next()) {
      ASSERT_EQ(event.kind, Kind::message);
      got.push_back(event.payload);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "{\"id\":1}");
  EXPECT_EQ(got[1], std::string(300, 'y'));
  EXPECT_EQ(got[2], big);
}

TEST(WebSocket, JoinsFragmentsWithControlFramesBetween) {
  FrameReader reader(1 << 20);
  // "héllo" split inside the two-byte é: valid only once joined.
  std::string word = "h\xc3\xa9llo";
  reader.feed(client_frame(0x01, word.substr(0, 2)) + client_frame(0x89, "are you there") +
              client_frame(0x00, word.substr(2, 2)) + client_frame(0x8A, "") + client_frame(0x80, word.substr(4)));
  auto ping = reader.next();
  EXPECT_EQ(ping.kind, Kind::ping);
  EXPECT_EQ(ping.payload, "are you there");
  EXPECT_EQ(reader.next().kind, Kind::pong);
  auto message = reader.next();
  ASSERT_EQ(message.kind, Kind::message);
  EXPECT_TRUE(message.text);
  EXPECT_EQ(message.payload, word);
  EXPECT_EQ(reader.next().kind, Kind::none);
}

TEST(WebSocket, CloseCarriesTheCodeAndReason) {
  FrameReader reader(1024);
  reader.feed(client_frame(0x88, close_payload(1001, "gone")) + text("after"));
  auto close = reader.next();
  ASSERT_EQ(close.kind, Kind::close);
  EXPECT_EQ(close.code, 1001);
  EXPECT_EQ(close.payload, "gone");
  EXPECT_EQ(reader.next().kind, Kind::none);  // nothing is read after a close

  FrameReader empty(1024);
  empty.feed(client_frame(0x88, ""));
  EXPECT_EQ(empty.next().code, 1005);
}

TEST(WebSocket, BreachesEndTheReadingWithTheirCode) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  };
  const std::string wide_short = client_frame(0x81, "short", true, 16);
  const std::string wider_short = client_frame(0x81, std::string(200, 'a'), true, 64);
  const std::vector<Case> cases{
      {"unmasked", client_frame(0x81, "hi", false), kCloseProtocolError},
      {"reserved bit", client_frame(0xC1, "hi"), kCloseProtocolError},
      {"unknown opcode", client_frame(0x83, "hi"), kCloseProtocolError},
      {"fragmented ping", client_frame(0x09, "hi"), kCloseProtocolError},
      {"long ping", client_frame(0x89, std::string(126, 'p')), kCloseProtocolError},
      {"continuation first", client_frame(0x80, "hi"), kCloseProtocolError},
      {"new message inside another", client_frame(0x01, "a") + client_frame(0x81, "b"), kCloseProtocolError},
      {"16-bit length for a short payload", wide_short, kCloseProtocolError},
      {"64-bit length for a 16-bit payload", wider_short, kCloseProtocolError},
      {"text not UTF-8", text("\xc3\x28"), kCloseInvalidData},
      {"surrogate in text", text("\xed\xa0\x80"), kCloseInvalidData},
      {"overlong text", text("\xc0\xaf"), kCloseInvalidData},
      {"one-byte close", client_frame(0x88, "x"), kCloseProtocolError},
      {"close code 1005 sent", client_frame(0x88, close_payload(1005)), kCloseProtocolError},
      {"close code 999", client_frame(0x88, close_payload(999)), kCloseProtocolError},
      {"close reason not UTF-8", client_frame(0x88, close_payload(1000, "\xff")), kCloseInvalidData},
      {"message over the bound", text(std::string(101, 'z')), kCloseTooBig},
      {"fragments over the bound", client_frame(0x01, std::string(60, 'z')) + client_frame(0x80, std::string(60, 'z')),
       kCloseTooBig},
  };
  for (const Case& c : cases) {
    FrameReader reader(100);
    reader.feed(c.bytes);
    FrameReader::Event event = reader.next();
    EXPECT_EQ(event.kind, Kind::failed) << c.what;
    EXPECT_EQ(event.code, c.code) << c.what;
    EXPECT_EQ(reader.next().kind, Kind::none) << c.what;
  }
}

TEST(WebSocket, AnOversizedFrameFailsFromItsHeaderAlone) {
  FrameReader reader(1000);
  std::string header("\x81\xff\x00\x00\x00\x00\x10\x00\x00\x00", 10);  // 256 MiB announced
  reader.feed(header);
  auto event = reader.next();
  EXPECT_EQ(event.kind, Kind::failed);
  EXPECT_EQ(event.code, kCloseTooBig);
}

TEST(WebSocket, Utf8Checks) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain"));
  EXPECT_TRUE(valid_utf8("\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x93\xa7"));  // 한글 📧
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xe0\x80\x80"));      // overlong
  EXPECT_FALSE(valid_utf8("\xe2\x82"));          // cut short
}

TEST(WebSocket, RandomStreamsComeOutWhole) {
  std::mt19937 random(20261212);
  const std::vector<std::string> pieces{"a", "{\"id\":1}", "\xed\x95\x9c", "\xea\xb8\x80", " ", "\xf0\x9f\x93\xa7"};
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> expected;
    const int messages = 1 + static_cast<int>(random() % 6);
    for (int m = 0; m < messages; ++m) {
      const bool text_message = random() % 2;
      std::string payload;
      const int length = static_cast<int>(random() % 400);
      while (static_cast<int>(payload.size()) < length)
        payload += text_message ? pieces[random() % pieces.size()] : std::string(1, static_cast<char>(random()));
      // Cut into fragments anywhere (a text fragment may end inside a character), with pings between.
      std::vector<std::size_t> cuts{0};
      for (int f = static_cast<int>(random() % 4); f > 0; --f) cuts.push_back(random() % (payload.size() + 1));
      std::sort(cuts.begin(), cuts.end());
      cuts.push_back(payload.size());
      for (std::size_t f = 0; f + 1 < cuts.size(); ++f) {
        const bool first = f == 0;
        const bool last = f + 2 == cuts.size();
        std::uint8_t op = first ? (text_message ? 0x1 : 0x2) : 0x0;
        bytes += client_frame(static_cast<std::uint8_t>((last ? 0x80 : 0) | op), payload.substr(cuts[f], cuts[f + 1] - cuts[f]));
        if (!last && random() % 3 == 0) {
          std::string ping = "p" + std::to_string(round);
          bytes += client_frame(0x89, ping);
          expected.emplace_back(Kind::ping, ping);
        }
      }
      expected.emplace_back(Kind::message, payload);
    }
    FrameReader reader(1 << 20);
    std::vector<std::pair<Kind, std::string>> got;
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t chunk = 1 + random() % 700;
      reader.feed(std::string_view(bytes).substr(at, chunk));
      at += chunk;
      for (auto event = reader.next(); event.kind != Kind::none; event = reader.next()) {
        ASSERT_NE(event.kind, Kind::failed) << "round " << round << " code " << event.code;
        got.emplace_back(event.kind, event.payload);
      }
    }
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

TEST(WebSocket, RandomBytesNeverGetPastTheChecks) {
  std::mt19937 random(7);
  int failed = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(1 + random() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    FrameReader reader(1024);
    reader.feed(bytes);
    for (int steps = 0; steps < 100; ++steps) {
      auto event = reader.next();
      if (event.kind == Kind::none || event.kind == Kind::close) break;
      if (event.kind == Kind::failed) {
        ++failed;
        EXPECT_TRUE(event.code == kCloseProtocolError || event.code == kCloseInvalidData || event.code == kCloseTooBig);
        break;
      }
      if (event.kind == Kind::message && event.text) {
        EXPECT_TRUE(valid_utf8(event.payload));
      }
    }
  }
  EXPECT_GT(failed, 1000);  // unmasked or malformed frames are the rule in noise
}

}  // namespace
}  // namespace window_shell::devtools_proxy
