// The debugging port's readers under random and hostile input for a fixed time
// (PAVO_FUZZ_SECONDS each, default 3; PAVO_FUZZ_SEED repeats a run): the HTTP request head, the
// WebSocket frames and the commands' JSON never crash the shell, read the same however the
// bytes are split, and keep their limits; and a live port fed such bytes still answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "devtools_proxy/client_command.hpp"
#include "devtools_proxy/http_head.hpp"
#include "devtools_proxy/proxy_test_support.hpp"
#include "devtools_proxy/websocket.hpp"
#include "json_depth.hpp"

namespace window_shell::devtools_proxy {
namespace {

using namespace testing;

// A seeded random source with a deadline, shared by every test below: each test makes one, loops
// on more(), and draws every random choice from rng_, so the seed printed by seed_text() repeats a
// failing run's inputs.
class Fuzz {
 public:
  // PAVO_FUZZ_SECONDS and PAVO_FUZZ_SEED are used only when set and not empty; a seconds value
  // atof cannot read gives 0, and more() then still runs its minimum rounds.
  Fuzz() {
    if (const char* value = std::getenv("PAVO_FUZZ_SECONDS"); value && *value) seconds_ = std::atof(value);
    seed_ = std::random_device{}();
    if (const char* value = std::getenv("PAVO_FUZZ_SEED"); value && *value) seed_ = std::strtoull(value, nullptr, 10);
    rng_.seed(seed_);
    // The deadline is fixed here, so time spent before the test's loop counts against it; for
    // example, 1.5 seconds becomes steady_clock ticks through duration<double>.
    end_ = std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds_));
  }
  // Each test passes this to SCOPED_TRACE, so any failed assertion shows how to repeat the run.
  std::string seed_text() const { return "PAVO_FUZZ_SEED=" + std::to_string(seed_); }
  // Goes on until the time is up, and for at least `minimum` rounds on a slow machine.
  bool more(std::size_t minimum = 100) { return ++rounds_ <= minimum || std::chrono::steady_clock::now() < end_; }
  std::size_t rounds() const { return rounds_; }
  double seconds() const { return seconds_; }

  // Uniform over 0 to n-1, so n must be at least 1: with 0, n - 1 wraps and the range becomes
  // every size_t. The callers below pass a constant, a size already checked to be non-zero, or 1
  // plus something.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Keeps only the low eight bits of a 64-bit draw.
  char byte() { return static_cast<char>(rng_()); }
  std::string bytes(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(byte());
    return out;
  }
  // Makes one to three edits. Empty text is replaced by one to eight random bytes because the
  // edits below all pick a position inside it. Case 0 always shortens, since pick(size) is below
  // size. Case 3 may ask past the end, and std::string::erase clamps that. The default case copies
  // up to 63 bytes and inserts the copy just before the bytes it was taken from.
  void mutate(std::string& text) {
    for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) {
      if (text.empty()) {
        text = bytes(1 + pick(8));
        continue;
      }
      switch (pick(5)) {
        case 0: text.resize(pick(text.size())); break;
        case 1: text[pick(text.size())] = byte(); break;
        case 2: text.insert(pick(text.size()), bytes(1 + pick(4))); break;
        case 3: text.erase(pick(text.size()), 1 + pick(8)); break;
        default: {
          std::size_t at = pick(text.size());
          text.insert(at, text.substr(at, pick(64)));
        }
      }
    }
  }
  // `text` cut into pieces of random sizes.
  std::vector<std::string_view> pieces(std::string_view text) {
    // Half the pieces are 1 to 8 bytes long and half are 1 to 4096, so both byte-sized and bulk
    // splits occur. For example, 10 bytes might come out as 3 and 7. The views point into `text`,
    // which must outlive them.
    std::vector<std::string_view> out;
    while (!text.empty()) {
      std::size_t n = std::min(text.size(), 1 + pick(chance(0.5) ? 8 : 4096));
      out.push_back(text.substr(0, n));
      text.remove_prefix(n);
    }
    return out;
  }

 private:
  // These are the values used when the environment names none; seed_ is then replaced by
  // random_device.
  double seconds_ = 3;
  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::chrono::steady_clock::time_point end_;
  std::size_t rounds_ = 0;
};

// Mostly well-formed heads: GET nine times in ten, HTTP/1.1 nine times in ten, and zero to seven
// headers that may repeat. A 2% chance adds a 20000-byte header, so the size limit is reached.
std::string valid_head(Fuzz& f) {
  static const char* targets[] = {"/json/version", "/json", "/json/list?x=1", "/devtools/browser/abc", "/devtools/page/P"};
  static const char* headers[] = {"Host: 127.0.0.1:9222", "host: localhost", "Upgrade: websocket",
                                  "Connection: keep-alive, Upgrade", "Sec-WebSocket-Version: 13",
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: https://evil.example",
                                  "Content-Length: 0", "X-Empty:", "User-Agent: \xEA\xB0\x80 tool"};
  std::string head = std::string(f.chance(0.9) ? "GET " : "POST ") + targets[f.pick(std::size(targets))] +
                     (f.chance(0.9) ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  for (std::size_t i = 0, n = f.pick(8); i < n; ++i) head += std::string(headers[f.pick(std::size(headers))]) + "\r\n";
  if (f.chance(0.02)) head += "X-Long: " + std::string(20000, 'a') + "\r\n";
  return head + "\r\n";
}

// parse_request_head gives an optional of an optional: the outer one is empty when the head is
// refused, the inner one is empty while the head is incomplete, and otherwise it holds the
// request.
TEST(ProxyFuzz, RequestHeadsAreReadTheSameWhateverArrives) {
  Fuzz f;
  SCOPED_TRACE(f.seed_text());
  std::size_t taken = 0, refused = 0;
  while (f.more()) {
    std::string bytes = f.chance(0.2) ? f.bytes(f.pick(600)) : valid_head(f);
    if (f.chance(0.5)) f.mutate(bytes);
    auto whole = parse_request_head(bytes, kMaxRequestHead);
    if (!whole) {
      ++refused;
      continue;
    }
    // Still incomplete, for instance mutated bytes that lost their blank line: there is nothing to
    // check.
    if (!*whole) continue;
    ++taken;
    const HttpRequest& request = **whole;
    // Only a whole head within the limit is ever taken, and what it holds keeps the rules.
    const std::size_t end = bytes.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << bytes;
    ASSERT_LE(end + 4, kMaxRequestHead);
    ASSERT_FALSE(request.method.empty());
    ASSERT_TRUE(request.target.starts_with("/")) << request.target;
    ASSERT_TRUE(request.version == "HTTP/1.1" || request.version == "HTTP/1.0") << request.version;
    for (const auto& [name, value] : request.headers) {
      ASSERT_FALSE(name.empty());
      // Header names must come out with no upper-case letters, whatever case was sent.
      for (char c : name) ASSERT_FALSE(c >= 'A' && c <= 'Z') << name;
      ASSERT_EQ(value.find_first_of("\r\n"), std::string::npos);
    }
    // Every shorter prefix is still incomplete or already refused, never a request.
    for (std::size_t cut : {std::size_t{0}, end / 2, end, end + 3}) {
      auto partial = parse_request_head(std::string_view(bytes).substr(0, cut), kMaxRequestHead);
      ASSERT_FALSE(partial && *partial) << cut << ": " << bytes.substr(0, cut);
    }
  }
  std::printf("request heads: %zu read in %.1f s, %zu taken, %zu refused\n", f.rounds(), f.seconds(), taken, refused);
}

// A client frame with any header the generator likes.
std::string client_frame(Fuzz& f, std::uint8_t first, std::string_view payload, bool masked = true, int form = -1) {
  std::string frame(1, static_cast<char>(first));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (form < 0) form = payload.size() < 126 ? 0 : payload.size() < 65536 ? 1 : 2;
  if (form == 0 && payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
  } else if (form <= 1 && payload.size() < 65536) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  std::string mask = masked ? f.bytes(4) : std::string();
  frame += mask;
  // Each payload byte i is XORed with mask[i & 3]. Unmasked frames, made 3% of the time, are
  // client frames the reader must not take as valid.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  return frame;
}

// Joins one to six frames. Payloads come 70% from the fixed texts and otherwise are random bytes;
// 5% of those random payloads run up to 70000 bytes, past the 64 KiB limit the frame test sets.
std::string frames(Fuzz& f) {
  static const char* texts[] = {"{\"id\":1,\"method\":\"Browser.getVersion\"}", "", "\xED\x95\x9C\xEA\xB8\x80", "\xC0\x80",
                                "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  std::string out;
  for (std::size_t i = 0, n = 1 + f.pick(6); i < n; ++i) {
    std::string payload = f.chance(0.7) ? texts[f.pick(std::size(texts))] : f.bytes(f.pick(f.chance(0.05) ? 70000 : 200));
    // Sets the final-frame bit; the opcode is 1 in 60% of frames and otherwise any of the sixteen
    // four-bit values.
    std::uint8_t first = static_cast<std::uint8_t>(0x80 | (f.chance(0.6) ? 1 : f.pick(16)));
    if (f.chance(0.1)) first = static_cast<std::uint8_t>(first & 0x7F);  // a fragment
    if (f.chance(0.03)) first = static_cast<std::uint8_t>(first | 0x40);  // a reserved bit
    int form = f.chance(0.05) ? static_cast<int>(f.pick(3)) : -1;        // a length not in its shortest form
    out += client_frame(f, first, payload, !f.chance(0.03), form);
  }
  // Mutating after framing leaves lengths, masks and payloads out of step with each other.
  if (f.chance(0.3)) f.mutate(out);
  return out;
}

struct Read {
  std::vector<FrameReader::Event> events;
  void add(FrameReader& reader) {
    // Drains the reader until next() reports none, so each event is collected once, in order.
    for (FrameReader::Event e; (e = reader.next()).kind != FrameReader::Event::none;) events.push_back(std::move(e));
  }
};

// Compares the kind, payload, text flag and close code of each pair; any difference in count or in
// a field counts as not the same.
bool same(const std::vector<FrameReader::Event>& a, const std::vector<FrameReader::Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].payload != b[i].payload || a[i].text != b[i].text || a[i].code != b[i].code)
      return false;
  return true;
}

TEST(ProxyFuzz, FramesAreReadTheSameHoweverTheBytesAreSplit) {
  Fuzz f;
  SCOPED_TRACE(f.seed_text());
  constexpr std::size_t kLimit = 64 * 1024;
  std::size_t messages = 0, failures = 0;
  while (f.more()) {
    std::string bytes = f.chance(0.1) ? f.bytes(f.pick(300)) : frames(f);
    // Both readers are new each round, so no state from an earlier round affects the comparison.
    FrameReader whole(kLimit), split(kLimit);
    Read a, b;
    whole.feed(bytes);
    a.add(whole);
    for (std::string_view piece : f.pieces(bytes)) {
      split.feed(piece);
      b.add(split);
    }
    ASSERT_TRUE(same(a.events, b.events)) << a.events.size() << " events whole, " << b.events.size() << " split";
    for (std::size_t i = 0; i < a.events.size(); ++i) {
      const auto& e = a.events[i];
      const bool last = i + 1 == a.events.size();
      // Nothing follows a close or a failure; text messages are valid UTF-8 within the bound.
      const bool ends = e.kind == FrameReader::Event::close || e.kind == FrameReader::Event::failed;
      ASSERT_TRUE(!ends || last);
      if (e.kind == FrameReader::Event::message) {
        ++messages;
        ASSERT_LE(e.payload.size(), kLimit);
        ASSERT_TRUE(!e.text || valid_utf8(e.payload));
      }
      const bool control = e.kind == FrameReader::Event::ping || e.kind == FrameReader::Event::pong;
      // Control frames may carry at most 125 bytes, whatever length their header claimed.
      ASSERT_TRUE(!control || e.payload.size() <= 125u);
      failures += e.kind == FrameReader::Event::failed;
    }
  }
  std::printf("frames: %zu byte runs read in %.1f s, %zu messages, %zu ended by a protocol failure\n", f.rounds(),
              f.seconds(), messages, failures);
}

// JSON of any shape, sometimes nested far beyond the limit. `depth` gets the deepest container
// level, `level` being the level of the value made; `invalid` is set when it holds text that is
// not valid Unicode.
std::string json_value(Fuzz& f, int level, int budget, int& depth, bool& invalid) {
  // In 2% of calls the value is deep nesting: either 120 to 139 levels, around the 128-level limit
  // the error text names, or 1000 to about 201000 levels, which exercises reading without
  // recursion. For example, 130 levels starting at level 1 record a depth of 130.
  if (f.chance(0.02)) {
    std::size_t levels = f.chance(0.5) ? 120 + f.pick(20) : 1000 + f.pick(200000);
    depth = std::max(depth, level + static_cast<int>(levels) - 1);
    return f.chance(0.5) ? std::string(levels, '[') + std::string(levels, ']')
                         : [&] {
                             std::string out;
                             for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
                             return out + "0" + std::string(levels, '}');
                           }();
  }
  static const char* scalars[] = {"null", "true", "-0.5e300", "9223372036854775807", "18446744073709551616", "\"\"",
                                  "\"\\ud800\"", "\"\xC0\x80\"", "\"\xED\x95\x9C\"", "\"\\u0000\""};
  // Once budget reaches 0 only scalars are made, so ordinary values hold at most `budget` nested
  // containers below `level`.
  switch (budget <= 0 ? 0 : f.pick(3)) {
    case 0: {
      std::size_t k = f.pick(std::size(scalars));
      // Entries 6 and 7 are the two scalars this counts as invalid text; every other scalar is
      // expected to be accepted.
      invalid = invalid || k == 6 || k == 7;
      return scalars[k];
    }
    case 1: {
      depth = std::max(depth, level);
      std::string out = "[";
      for (std::size_t i = 0, n = f.pick(4); i < n; ++i) out += (i ? "," : "") + json_value(f, level + 1, budget - 1, depth, invalid);
      return out + "]";
    }
    default: {
      depth = std::max(depth, level);
      std::string out = "{";
      for (std::size_t i = 0, n = f.pick(4); i < n; ++i)
        out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + json_value(f, level + 1, budget - 1, depth, invalid);
      return out + "}";
    }
  }
}

TEST(ProxyFuzz, CommandsAreReadWithoutRecursionAndDeepOnesRefused) {
  Fuzz f;
  SCOPED_TRACE(f.seed_text());
  std::size_t accepted = 0, deep = 0;
  while (f.more()) {
    int depth = 0;
    bool invalid = false;
    bool well_formed = f.chance(0.7);
    std::string text = "{\"id\":" + std::to_string(f.pick(1000)) + ",\"method\":\"Runtime.evaluate\"";
    // sessionId and params sit inside the top object, so their levels start at 1.
    if (f.chance(0.3)) text += ",\"sessionId\":" + json_value(f, 1, 2, depth, invalid);
    text += ",\"params\":" + json_value(f, 1, 4, depth, invalid) + "}";
    if (!well_formed) {
      f.mutate(text);
      if (f.chance(0.3)) text = json_value(f, 0, 4, depth, invalid);
    }
    ClientCommand command = read_client_command(text);
    // Whatever was kept can be written out again.
    if (command.params) (void)command.params->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (command.session) (void)command.session->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (command.error_code == 0) {
      ++accepted;
      ASSERT_TRUE(command.id.is_number_integer());
      ASSERT_FALSE(command.method.empty());
    }
    if (!well_formed) continue;
    // Because this branch comes first, a text that is both invalid and too deep must be reported
    // as invalid.
    if (invalid) {
      ASSERT_EQ(command.error, "Message must be a valid JSON");
    } else if (depth > kMaxJsonDepth) {
      ++deep;
      ASSERT_EQ(command.error, "Message must not be nested more than 128 levels deep") << text.substr(0, 200);
      // The id must still be read from a command refused as too deep, so the error can be sent
      // back with that id.
      ASSERT_TRUE(command.id.is_number_integer());
    } else {
      ASSERT_EQ(command.error_code, 0) << command.error << " | " << text.substr(0, 200);
    }
  }
  std::printf("commands: %zu read in %.1f s, %zu accepted, %zu refused as too deep\n", f.rounds(), f.seconds(), accepted,
              deep);
}

// Each round opens a new connection: 40% of them send a raw head or random bytes, and the rest
// upgrade and send frames. more(20) guarantees at least 20 connections, since each round is slow.
TEST(ProxyFuzz, ALivePortFedHostileBytesStillAnswers) {
  Fuzz f;
  SCOPED_TRACE(f.seed_text());
  PortFixture port;
  const std::string browser = "/devtools/browser/" + port.browser_id();
  std::size_t connections = 0;
  while (f.more(20)) {
    ++connections;
    if (f.chance(0.4)) {
      Socket socket(port.port());
      std::string bytes = f.chance(0.5) ? valid_head(f) : f.bytes(f.pick(2000));
      if (f.chance(0.5)) f.mutate(bytes);
      socket.send(bytes);
      // Drains what the port answers, up to 64 KiB, before the next connection.
      socket.read(1 << 16, 20);
      continue;
    }
    WsClient client(port.port(), browser);
    // An upgrade the port refused still counts as a connection; there is nothing more to send on
    // it.
    if (!client.upgraded()) continue;
    for (std::size_t i = 0, n = 1 + f.pick(4); i < n; ++i) {
      if (f.chance(0.5)) {
        int depth = 0;
        bool invalid = false;
        client.send_frame(0x81, "{\"id\":" + std::to_string(i) + ",\"method\":\"Runtime.evaluate\",\"params\":" +
                                    json_value(f, 1, 4, depth, invalid) + "}");
      } else {
        client.send_raw(frames(f));
      }
    }
    client.socket().read(1 << 16, 20);
  }
  // The port is still there for a well-behaved client.
  WsClient client(port.port(), browser);
  ASSERT_TRUE(client.upgraded()) << client.response();
  client.send({{"id", 1}, {"method", "Runtime.evaluate"}});
  // A plain, well-formed command must still get a result after all the hostile connections.
  EXPECT_TRUE(client.answer_to(1).contains("result"));
  EXPECT_TRUE(http_get(port.port(), "/json/version").starts_with("HTTP/1.1 200 OK\r\n"));
  std::printf("live port: %zu hostile connections in %.1f s\n", connections, f.seconds());
}

}  // namespace
}  // namespace window_shell::devtools_proxy
