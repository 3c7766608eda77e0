// The reader of the page's binding messages: a table of malformed messages, and a randomized
// run over structured, huge, deeply nested and invalid-Unicode messages for a fixed time
// (PAVO_FUZZ_SECONDS, default 3): it never crashes, and every message with an id is answered.
#include "binding_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <random>

namespace window_shell {
namespace {

using nlohmann::json;

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

std::string nested_objects(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

TEST(BindingMessage, WellFormedMessageIsReadAsSent) {
  auto m = read_binding_message(R"({"id":7,"cmd":"gui_api_base","args":{"url":"x","n":[1,{"b":null}]},"options":null})");
  ASSERT_TRUE(m.id);
  EXPECT_EQ(*m.id, 7);
  EXPECT_EQ(m.command, "gui_api_base");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.args, json::parse(R"({"url":"x","n":[1,{"b":null}]})"));
}

TEST(BindingMessage, MalformedMessagesWithAnIdAreRefused) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::string deep = "Command \"gui_api_base\" has arguments nested too deeply (more than 128 levels)";
  const std::string unicode = "Command \"gui_api_base\" was sent with text that is not valid Unicode";
  const std::string no_name = "The page sent a command without a name";
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":5,"args":{}})", no_name},
      {R"({"id":1,"cmd":null})", no_name},
      {R"({"id":1,"cmd":{"a":1}})", no_name},
      {R"({"id":1,"cmd":["gui_api_base"]})", no_name},
      {R"({"id":1,"cmd":""})", no_name},
      {R"({"id":1})", no_name},
      {R"({"id":1,"cmd":"gui_api_base","args":)" + nested(300000) + "}", deep},
      {R"({"id":1,"cmd":"gui_api_base","args":)" + nested_objects(200000) + "}", deep},
      {R"({"id":1,"cmd":"gui_api_base","args":{},"x":)" + nested(129) + "}", deep},
      {R"({"id":1,"cmd":"gui_api_base","args":{"a":"\ud800"}})", unicode},
      {R"({"id":1,"cmd":"gui_api_base","args":{"a":"\udc00x"}})", unicode},
      {R"({"id":1,"cmd":"gui_api_base","args":{"a":"\ud800\ud800"}})", unicode},
      {"{\"id\":1,\"cmd\":\"gui_api_base\",\"args\":{\"a\":\"\xff\xfe\"}}", unicode},
      {"{\"id\":1,\"cmd\":\"gui_api_base\",\"args\":{\"a\":\"\xed\xa0\x80\"}}", unicode},
      {"{\"id\":1,\"cmd\":\"gui_api_base\",\"args\":{\"\xc0\x80\":1}}", unicode},
      // Overlong forms of U+0000 in three and four bytes.
      {"{\"id\":1,\"cmd\":\"gui_api_base\",\"args\":{\"a\":\"\xe0\x80\x80\"}}", unicode},
      {"{\"id\":1,\"cmd\":\"gui_api_base\",\"args\":{\"a\":\"\xf0\x80\x80\x80\"}}", unicode},
  };
  for (const auto& c : cases) {
    auto m = read_binding_message(c.payload);
    ASSERT_TRUE(m.id) << c.payload.substr(0, 80);
    EXPECT_EQ(*m.id, 1);
    EXPECT_EQ(m.error, c.error) << c.payload.substr(0, 80);
  }
}

TEST(BindingMessage, NestingUpToTheLimitAndPairedSurrogatesPass) {
  // The message is level 0 and its arguments level 1: 128 levels of arguments are allowed.
  auto m = read_binding_message(R"({"id":2,"cmd":"c","args":)" + nested(129) + "}");
  EXPECT_EQ(m.error, "Command \"c\" has arguments nested too deeply (more than 128 levels)");
  std::string ok_args = "{\"a\":" + nested(127) + "}";
  m = read_binding_message(R"({"id":2,"cmd":"c","args":)" + ok_args + "}");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.args, json::parse(ok_args));
  m = read_binding_message(R"({"id":3,"cmd":"c","args":{"a":"\ud83d\ude00","b":"\u00e9"}})");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.args["a"], "\xF0\x9F\x98\x80");
}

// A message above the limit is refused without being read (only its leading id is), and no
// refusal repeats more than the start of what the page sent.
TEST(BindingMessage, OversizedMessagesAndNamesAreRefusedWithoutEcho) {
  const std::string pad(kMaxPageMessage, 'x');
  struct Case {
    std::string payload;
    std::optional<std::int64_t> id;
  };
  for (const Case& c : std::vector<Case>{{R"({"id":41,"cmd":"gui_api_base","args":{"p":")" + pad + R"("}})", 41},
                                         {R"({"cmd":"gui_api_base","id":42,"args":{"p":")" + pad + R"("}})", std::nullopt},
                                         {R"({"id":"7","cmd":")" + pad + R"("})", std::nullopt},
                                         {"[" + pad + "]", std::nullopt}}) {
    auto m = read_binding_message(c.payload);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.error, "The page sent a message of " + std::to_string(c.payload.size()) +
                           " bytes; at most 33554432 bytes (32 MB) can be sent to the shell");
    EXPECT_TRUE(m.command.empty());
  }
  auto named = read_binding_message(R"({"id":3,"cmd":")" + std::string(100000, 'y') + R"("})");
  EXPECT_EQ(named.id, 3);
  EXPECT_EQ(named.error, "The page sent a command name of 100000 bytes, which no command has: \"" +
                             std::string(40, 'y') + "\u2026 (100000 bytes)\"");
  EXPECT_TRUE(named.command.empty());
  auto longest = read_binding_message(R"({"id":4,"cmd":")" + std::string(kMaxCommandName, 'z') + R"("})");
  EXPECT_EQ(longest.command, std::string(kMaxCommandName, 'z'));
  EXPECT_TRUE(longest.error.empty());
}

TEST(BindingMessage, MessagesWithoutAnIdAreDropped) {
  for (std::string payload : {std::string(""), std::string("null"), std::string("[1]"), std::string("{"),
                              std::string(R"({"cmd":"c"})"), std::string(R"({"id":"1","cmd":"c"})"),
                              std::string(R"({"id":1.5,"cmd":"c"})"), std::string(R"({"id":18446744073709551615,"cmd":"c"})"),
                              std::string(R"({"id":null,"cmd":"c"})"), nested(300000), "{\"id\":1,\"cmd\":\"c\"" + nested(5000),
                              std::string("\xff{\"id\":1}")}) {
    auto m = read_binding_message(payload);
    EXPECT_FALSE(m.id) << payload.substr(0, 60);
  }
  auto negative = read_binding_message(R"({"id":-4,"cmd":"c"})");
  ASSERT_TRUE(negative.id);
  EXPECT_EQ(*negative.id, -4);
  // The whole range of the id is kept, to its last value.
  for (std::int64_t id : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    auto m = read_binding_message(R"({"id":)" + std::to_string(id) + R"(,"cmd":"c"})");
    ASSERT_TRUE(m.id) << id;
    EXPECT_EQ(*m.id, id);
  }
  EXPECT_FALSE(read_binding_message(R"({"id":9223372036854775808,"cmd":"c"})").id);
}

TEST(BindingMessage, RepairKeepsValidTextAndMarksTheRest) {
  EXPECT_EQ(repair_json_text(R"({"a":"\u00e9\ud83d\ude00\"\\ud800"})"), R"({"a":"\u00e9\ud83d\ude00\"\\ud800"})");
  EXPECT_EQ(repair_json_text(R"({"a":"\ud800"})"), "{\"a\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(repair_json_text(R"({"a":"\ud800"})", Unpaired::as_text), R"({"a":"\\ud800"})");
  EXPECT_EQ(repair_json_text("\"\xE2\x82\xAC\xE2\x82\""), "\"\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// --- randomized run ---------------------------------------------------------------------

struct Generated {
  std::string text;
  int depth = 0;          // deepest container level, the message itself being level 0
  bool invalid = false;   // holds a lone surrogate escape or bytes that are not UTF-8
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // A JSON string literal, sometimes with text that is not valid Unicode.
  std::string string_literal(Generated& g) {
    static const char* pieces[] = {"a", "gui_api_base", " ", "\\\"", "\\\\", "\\n", "\\u00e9", "\xC3\xA9", "\xED\x95\x9C",
                                   "\\ud83d\\ude00", "\xF0\x9F\x98\x80", "/", "\\u0000", "{", "]", ":"};
    // Each stays invalid whatever piece comes next to it.
    static const char* invalid[] = {"\\ud800!", "!\\udfff", "\\ud800\\u0041", "\xFF", "\xC0\x80", "\xED\xA0\x80",
                                    "\xE2\x82!", "\xF4\x90\x80\x80", "!\x80", "\xE0\x80\x80", "\xF0\x80\x80\x80"};
    std::string out = "\"";
    std::size_t n = chance(0.02) ? 50000 + pick(200000) : pick(12);
    for (std::size_t i = 0; i < n; ++i) {
      if (chance(0.01)) {
        out += invalid[pick(std::size(invalid))];
        g.invalid = true;
      } else {
        out += pieces[pick(std::size(pieces))];
      }
    }
    return out + "\"";
  }

  std::string value(Generated& g, int level, int budget) {
    if (chance(0.01)) {
      // A long run of nesting, sometimes far beyond any sane depth.
      std::size_t levels = chance(0.5) ? 100 + pick(60) : 1000 + pick(300000);
      g.depth = std::max<int>(g.depth, level + static_cast<int>(levels) - 1);
      return chance(0.5) ? nested(levels) : nested_objects(levels);
    }
    std::size_t kind = budget <= 0 ? pick(5) : pick(7);
    switch (kind) {
      case 0: return "null";
      case 1: return chance(0.5) ? "true" : "false";
      case 2: return std::to_string(static_cast<std::int64_t>(rng_()));
      case 3: return chance(0.5) ? "1.5e300" : "-0.25";
      case 4: return string_literal(g);
      case 5: {
        g.depth = std::max(g.depth, level);
        std::string out = "[";
        for (std::size_t i = 0, n = pick(5); i < n; ++i) out += (i ? "," : "") + value(g, level + 1, budget - 1);
        return out + "]";
      }
      default: {
        g.depth = std::max(g.depth, level);
        std::string out = "{";
        for (std::size_t i = 0, n = pick(5); i < n; ++i)
          out += (i ? "," : "") + string_literal(g) + ":" + value(g, level + 1, budget - 1);
        return out + "}";
      }
    }
  }

  // A message as the page might post it. `id` is set when it carries an integer id.
  Generated message(std::optional<std::int64_t>& id, bool& named) {
    Generated g;
    std::vector<std::string> members;
    id.reset();
    if (chance(0.85)) {
      if (chance(0.9)) {
        id = static_cast<std::int64_t>(pick(1u << 30)) - (chance(0.05) ? (1 << 29) : 0);
        members.push_back("\"id\":" + std::to_string(*id));
      } else {
        static const char* not_ids[] = {"null", "\"7\"", "1.5", "-2.0e3", "[1]", "{\"id\":1}", "true",
                                        "18446744073709551615"};
        members.push_back(std::string("\"id\":") + not_ids[pick(std::size(not_ids))]);
      }
    }
    named = false;
    if (chance(0.85)) {
      if (chance(0.8)) {
        std::string literal = string_literal(g);
        named = literal.size() > 2;
        members.push_back("\"cmd\":" + literal);
      } else {
        static const char* not_names[] = {"5", "null", "{\"a\":1}", "[\"gui_api_base\"]", "true", "1.5"};
        members.push_back(std::string("\"cmd\":") + not_names[pick(std::size(not_names))]);
      }
    }
    if (chance(0.9)) members.push_back("\"args\":" + value(g, 1, 4));
    if (chance(0.3)) members.push_back("\"options\":" + value(g, 1, 2));
    if (chance(0.2)) members.push_back(string_literal(g) + ":" + value(g, 1, 2));
    std::shuffle(members.begin(), members.end(), rng_);
    g.text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) g.text += (i ? "," : "") + members[i];
    g.text += "}";
    return g;
  }

  // Damage that may leave anything at all.
  void mutate(std::string& text) {
    if (text.empty()) return;
    switch (pick(4)) {
      case 0: text.resize(pick(text.size())); break;
      case 1: text[pick(text.size())] = static_cast<char>(rng_()); break;
      case 2: text.insert(pick(text.size()), 1, "{}[]\",:\\"[pick(8)]); break;
      default: text.erase(pick(text.size()), 1 + pick(4)); break;
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(BindingMessage, RandomizedMessagesAreAnsweredWheneverTheyCarryAnId) {
  double seconds = 3;
  if (const char* value = std::getenv("PAVO_FUZZ_SECONDS"); value && *value) seconds = std::atof(value);
  std::uint64_t seed = std::random_device{}();
  if (const char* value = std::getenv("PAVO_FUZZ_SEED"); value && *value) seed = std::strtoull(value, nullptr, 10);
  SCOPED_TRACE("PAVO_FUZZ_SEED=" + std::to_string(seed));
  Generator gen(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0, answered = 0, refused = 0, damaged = 0;
  // A slow machine (or a sanitizer build) still reads a fair sample: the time bound only extends it.
  constexpr std::size_t kMinRuns = 100;
  while (runs < kMinRuns || std::chrono::steady_clock::now() < end) {
    std::optional<std::int64_t> id;
    bool named = false;
    Generated g = gen.message(id, named);
    bool mutated = gen.chance(0.15);
    if (mutated) gen.mutate(g.text);
    BindingMessage m = read_binding_message(g.text);
    ++runs;
    // Whatever was read can be copied and written out again (no recursion on page depth).
    json copy = m.args;
    (void)copy.dump(-1, ' ', false, json::error_handler_t::replace);
    if (m.id) ++answered;
    if (!m.error.empty()) ++refused;
    if (mutated) {
      ++damaged;
      continue;
    }
    ASSERT_EQ(m.id.has_value(), id.has_value()) << g.text.substr(0, 200);
    if (!id) continue;
    ASSERT_EQ(*m.id, *id);
    bool should_refuse = !named || g.invalid || g.depth > kMaxArgsDepth;
    ASSERT_EQ(!m.error.empty(), should_refuse) << m.error << " named=" << named << " invalid=" << g.invalid << " depth=" << g.depth << " | " << g.text.substr(0, 300);
  }
  std::printf("binding messages: %zu read in %.1f s (%zu damaged), %zu with an id answered, %zu refused\n", runs,
              seconds, damaged, answered, refused);
}

}  // namespace
}  // namespace window_shell
