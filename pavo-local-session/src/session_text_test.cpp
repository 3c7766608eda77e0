/*
 * Checks the session record's text form and how session files are loaded. parse_session_text and
 * session_file_text turn text into a PavoSession and back, and the rendered text must parse to the
 * same record. load_at reads a path into a Result holding an optional record: empty when the file
 * is absent, an error naming the path when the file cannot be read or is corrupt. The helpers
 * build broken texts by editing the canonical rendering of full_record, so the line and column
 * numbers in the corruption table depend on the key order and layout that session_file_text
 * writes. TempHome gives a test a temporary home directory and environment, which session_path
 * reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>

#include "lib.hpp"
#include "session_test_support.hpp"
#include "result_matchers.hpp"
#include "returns_promptly.hpp"

using pavo::testing::FailsWith;

namespace pavo_local_session {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

// PAVO_SOURCE_DIR must be defined when this file is compiled; the fixtures under it are only read,
// never written.
const std::filesystem::path kTestData = std::filesystem::path(PAVO_SOURCE_DIR) / "pavo-local-session" / "testdata";

// One record that uses every field, with characters that need escaping: quotes, a backslash, a
// tab, each short escape, raw control bytes, non-ASCII text up to four-byte UTF-8, and a negative
// expiry. It must equal session_full.json field for field, and record_with and without_entry start
// from its rendering.
PavoSession full_record() {
  PavoSession s;
  s.v = 1;
  s.iss = "https://id.example.test/realm";
  s.sub = "user-7f3a";
  s.email = "jiwoo@example.test";
  s.name = "김지우 \"JW\"";
  s.username = "back\\slash\ttab";
  s.access_token = "eyJhbGciOi.payload/with/slashes.sig";
  s.refresh_token = std::string("line\nfeed\rreturn\bback\fform\x01\x1f");
  s.client_id = "pavo-mail-client";
  s.expires_at = -1700000000123;
  s.refresh_attempt = "attempt-é€😀";
  return s;
}

// Each fixture must load and render back to its exact bytes, so the fixture files have to be kept
// in the canonical form: key order, two-space indent and escapes.
TEST(SessionText, HandWrittenFileReadsAndWritesBackByteForByte) {
  for (const char* name : {"session_full.json", "session_minimal.json"}) {
    SCOPED_TRACE(name);
    const auto path = kTestData / name;
    const std::string bytes = read_file(path);
    auto loaded = load_at(path);
    // loaded is a Result around an optional: the outer layer reports read or parse errors, and the
    // inner layer is empty only when there is no file.
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(session_file_text(**loaded), bytes);
  }
  auto full = load_at(kTestData / "session_full.json");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ(**full, full_record());
  auto minimal = load_at(kTestData / "session_minimal.json");
  ASSERT_TRUE(minimal && *minimal);
  // The minimal fixture holds the ends of the ranges: the largest unsigned 32-bit v and the
  // largest signed 64-bit expiry.
  EXPECT_EQ((*minimal)->v, 4294967295u);
  EXPECT_EQ((*minimal)->expires_at, INT64_MAX);
}

TEST(SessionText, AnyKeyOrderExtraKeysAndEscapesComeBackCanonical) {
  // Keys shuffled, unknown keys of every JSON type, escaped solidus and \u escapes, white space
  // around the value, no client_id and no refresh_attempt.
  const std::string text =
      " \r\n\t{\"expires_at\":42,\"extra\":{\"a\":[1,2.5e3,true,null,{\"b\":\"c\"}]},"
      "\"refresh_token\":\"\",\"access_token\":\"a\\/b\",\"username\":\"\\u00e9\\ud83d\\ude00\","
      "\"name\":\"\",\"email\":\"\",\"sub\":\"s\",\"iss\":\"i\",\"v\":2,\"more\":-0.5} \n";
  auto parsed = parse_session_text(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->v, 2u);
  EXPECT_EQ(parsed->access_token, "a/b");
  EXPECT_EQ(parsed->username, "é😀");
  EXPECT_EQ(parsed->client_id, "");
  EXPECT_EQ(parsed->refresh_attempt, "");
  EXPECT_EQ(session_file_text(*parsed),
            "{\n  \"v\": 2,\n  \"iss\": \"i\",\n  \"sub\": \"s\",\n  \"email\": \"\",\n"
            "  \"name\": \"\",\n  \"username\": \"é😀\",\n  \"access_token\": \"a/b\",\n"
            "  \"refresh_token\": \"\",\n  \"client_id\": \"\",\n  \"expires_at\": 42\n}");
  // A second parse of the canonical text gives the same record, so rendering and parsing are
  // stable over a round trip.
  auto again = parse_session_text(session_file_text(*parsed));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *parsed);
}

TEST(SessionText, EveryControlCharacterIsEscaped) {
  PavoSession s;
  // Appending each char, 0 included, puts a real NUL byte inside the string.
  for (int c = 0; c < 0x20; ++c) s.sub += static_cast<char>(c);
  s.sub += "\x7f\"\\/";
  const std::string text = session_file_text(s);
  EXPECT_NE(text.find("\"sub\": \"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n"
                      "\\u000b\\f\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016"
                      "\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\x7f\\\"\\\\/\""),
            std::string::npos)
      << text;
  auto back = parse_session_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->sub, s.sub);
}

// A valid record's text with one entry's line replaced, for the corruption table.
std::string record_with(const std::string& key, const std::string& raw_value) {
  // For example, record_with("v", "null") turns the line `  "v": 1,` into `  "v": null,`. The
  // prefix `  "v": ` is 7 characters, so the value starts at column 8, as the corruption table
  // expects.
  std::string text = session_file_text(full_record());
  const std::string marker = "\n  \"" + key + "\": ";
  auto at = text.find(marker);
  // Values of the record hold no comma followed by a line feed, so the entry ends there.
  auto end = text.find(",\n", at + marker.size());
  // The last entry is followed by the closing brace rather than a comma.
  if (end == std::string::npos) end = text.find("\n}", at + marker.size());
  return text.substr(0, at + marker.size()) + raw_value + text.substr(end);
}

std::string without_entry(const std::string& key) {
  std::string text = session_file_text(full_record());
  const std::string marker = ",\n  \"" + key + "\": ";
  auto at = text.find(marker);
  auto end = text.find(",\n", at + marker.size());
  return text.substr(0, at) + text.substr(end);
}

// label names the case in the trace, text is written to the file as it is, and message is the
// expected error text.
struct CorruptCase {
  const char* label;
  std::string text;
  std::string message;  // after "corrupt {path}: "
};

// Positions are 1-based. They point at the offending character, or one past the end on EOF, and a
// missing field is reported at the closing brace. Columns count characters, not bytes. In `{"x":
// "한글" ]}` the ']' is character 12, although it is byte 16 because each Hangul syllable takes
// three bytes.
TEST(SessionText, CorruptFilesNameTheFaultWithLineAndColumn) {
  const std::string valid = session_file_text(full_record());
  const std::vector<CorruptCase> cases = {
      {"empty", "", "EOF while parsing a value, expected struct PavoSession at line 1 column 1"},
      {"array", "\n [1]", "invalid type: sequence, expected struct PavoSession at line 2 column 2"},
      {"string", "\"x\"", "invalid type: string, expected struct PavoSession at line 1 column 1"},
      {"null top", "null", "invalid type: null, expected struct PavoSession at line 1 column 1"},
      {"missing sub", without_entry("sub"), "missing field `sub` at line 12 column 1"},
      {"missing expires_at", without_entry("expires_at"), "missing field `expires_at` at line 12 column 1"},
      {"duplicate", "{\"v\":1,\n  \"iss\":\"a\",\n  \"iss\":\"b\"}", "duplicate field `iss` at line 3 column 3"},
      {"v null", record_with("v", "null"), "invalid type: null, expected an unsigned 32-bit integer at line 2 column 8"},
      {"v fraction", record_with("v", "1.0"), "invalid type: floating point `1.0`, expected an unsigned 32-bit integer at line 2 column 8"},
      {"v exponent", record_with("v", "1e0"), "invalid type: floating point `1e0`, expected an unsigned 32-bit integer at line 2 column 8"},
      {"v negative", record_with("v", "-1"), "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 2 column 8"},
      {"v too large", record_with("v", "4294967296"), "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 2 column 8"},
      {"v string", record_with("v", "\"1\""), "invalid type: string, expected an unsigned 32-bit integer at line 2 column 8"},
      {"expires_at too large", record_with("expires_at", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer at line 11 column 17"},
      {"expires_at too small", record_with("expires_at", "-9223372036854775809"), "invalid value: integer `-9223372036854775809`, expected a signed 64-bit integer at line 11 column 17"},
      {"expires_at bool", record_with("expires_at", "true"), "invalid type: boolean, expected a signed 64-bit integer at line 11 column 17"},
      {"iss number", record_with("iss", "5"), "invalid type: number, expected a string at line 3 column 10"},
      {"client_id null", record_with("client_id", "null"), "invalid type: null, expected a string at line 10 column 16"},
      {"name object", record_with("name", "{}"), "invalid type: map, expected a string at line 6 column 11"},
      {"trailing", valid + "\n}", "trailing characters at line 14 column 1"},
      {"missing comma", "{\"v\": 1 \"iss\": \"\"}", "expected `,` or `}` at line 1 column 9"},
      {"unterminated", "{\"v\": 1, \"iss\": \"abc", "EOF while parsing a string at line 1 column 21"},
      {"raw control", "{\"iss\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"lone surrogate", "{\"iss\": \"\\ud800x\"}", "lone leading surrogate in hex escape at line 1 column 10"},
      {"bad escape", "{\"iss\": \"\\x\"}", "invalid escape at line 1 column 10"},
      {"leading zero", "{\"x\": 01}", "invalid number: leading zero at line 1 column 7"},
      {"column counts characters", "{\"x\": \"한글\" ]}", "expected `,` or `}` at line 1 column 12"},
  };
  // One file path is reused for every case; each case overwrites the previous text.
  TempHome home;
  const auto path = home.path() / "session";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(path, c.text);
    auto loaded = load_at(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded, FailsWith("corrupt " + path.string() + ": " + c.message));
    // A failed load leaves the corrupt file's bytes as they were.
    EXPECT_EQ(read_file(path), c.text);  // reading never touches the file
  }
}

// These values sit at both ends of each integer range, and the corruption table has the values
// just beyond them. "-0" is accepted for the unsigned v, while "-1" is refused.
TEST(SessionText, BoundaryValuesLoad) {
  struct Case {
    std::string key;
    std::string raw;
    std::int64_t value;
  };
  for (const auto& c : std::vector<Case>{{"v", "4294967295", 4294967295},
                                         {"v", "0", 0},
                                         {"v", "-0", 0},
                                         {"expires_at", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                         {"expires_at", "9223372036854775807", std::numeric_limits<std::int64_t>::max()}}) {
    SCOPED_TRACE(c.key + "=" + c.raw);
    auto parsed = parse_session_text(record_with(c.key, c.raw));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    PavoSession expected = full_record();
    // value is a signed 64-bit integer so it can carry both fields' ranges; for v it is narrowed
    // back to 32 bits.
    if (c.key == "v") expected.v = static_cast<std::uint32_t>(c.value);
    else expected.expires_at = c.value;
    EXPECT_EQ(*parsed, expected);
  }
}

TEST(SessionFile, AbsentUnreadableAndNonUtf8Files) {
  TempHome home;
  // Even with a missing parent directory, an absent file is a success with no record, not an
  // error.
  auto absent = load_at(home.path() / "nothing" / "session");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  const auto folder = home.path() / "folder";
  std::filesystem::create_directories(folder);
  auto dir = load_at(folder);
  ASSERT_FALSE(dir.has_value());
  // A directory fails as a read error carrying the OS text, not as a corrupt file.
  EXPECT_THAT(dir, FailsWith("read " + folder.string() + ": Is a directory"));

  const auto latin1 = home.path() / "latin1";
  // The lone non-ASCII byte starts no complete UTF-8 sequence. That makes it a read error with
  // kInvalidUtf8Text rather than a parse error.
  write_file(latin1, record_with("name", "\"caf\xe9\""));
  auto bad = load_at(latin1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad, FailsWith("read " + latin1.string() + ": stream did not contain valid UTF-8"));
}

// A FIFO or a device in the session file's place is refused at once: waiting on it would hold
// every identity check, and with it the session lock, for ever.
TEST(SessionFile, OnlyARegularFileIsRead) {
  TempHome home;
  const auto fifo = home.path() / "fifo-session";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pavo::Result<std::optional<PavoSession>> loaded;
  // A load that waited on the FIFO for a writer would make returns_promptly fail.
  EXPECT_TRUE(pavo::testing::returns_promptly([&] { loaded = load_at(fifo); }, {fifo}));
  EXPECT_THAT(loaded, FailsWith("read " + fifo.string() + ": not a regular file"));

  const auto device = home.path() / "device-session";
  // The check follows symlinks, so a link to a device is refused here, while a link to a regular
  // file is read.
  std::filesystem::create_symlink("/dev/zero", device);
  EXPECT_TRUE(pavo::testing::returns_promptly([&] { loaded = load_at(device); }, {}));
  EXPECT_THAT(loaded, FailsWith("read " + device.string() + ": not a regular file"));

  // A link to a regular file is read through.
  write_file(home.path() / "real", session_file_text(full_record()));
  std::filesystem::create_symlink(home.path() / "real", home.path() / "linked");
  auto linked = load_at(home.path() / "linked");
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_EQ(*linked, full_record());
}

TEST(SessionFile, PathFromVariableOrHome) {
  TempHome home;
  auto by_default = session_path();
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ(*by_default, home.path() / ".pavo" / "session");

  // A value that is blank, or that is not valid UTF-8, falls back to the default under the home
  // directory.
  home.env.set("PAVO_SESSION_PATH", " \t ");
  EXPECT_EQ(*session_path(), home.path() / ".pavo" / "session");
  home.env.set("PAVO_SESSION_PATH", "\xff/session");  // not UTF-8: counts as unset
  EXPECT_EQ(*session_path(), home.path() / ".pavo" / "session");
  home.env.set("PAVO_SESSION_PATH", "  /x/my session ");
  // A value that is set, valid and not blank is used untrimmed, so its leading and trailing spaces
  // stay part of the path.
  EXPECT_EQ(*session_path(), std::filesystem::path("  /x/my session "));

  write_file(home.path() / ".pavo" / "session", read_file(kTestData / "session_full.json"));
  home.env.unset("PAVO_SESSION_PATH");
  // load() reads the file at session_path(), here the default location.
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, full_record());
}

// A session counts as expired from the millisecond equal to expires_at onward. There is no grace
// period.
TEST(SessionRecord, ExpiryHasNoMargin) {
  PavoSession s;
  s.expires_at = 1'000;
  EXPECT_TRUE(s.is_expired_at(1'000));
  EXPECT_FALSE(s.is_expired_at(999));
  const std::int64_t before = chrono_now_ms();
  s.expires_at = before;
  // The clock reads at least before, so now is at least expires_at.
  EXPECT_TRUE(s.is_expired());
  s.expires_at = chrono_now_ms() + 60'000;
  EXPECT_FALSE(s.is_expired());
  EXPECT_GT(before, 1'600'000'000'000);  // a wall clock in milliseconds, not seconds
}

}  // namespace
}  // namespace pavo_local_session
