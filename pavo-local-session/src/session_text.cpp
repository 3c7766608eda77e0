// The session file's text: the one writer every program uses, and a strict reader that
// reports faults with line and column.
#include <charconv>
#include <cstdint>
#include <string>
#include <limits>
#include <optional>

#include "lib.hpp"
#include "sys_util.hpp"

namespace pavo_local_session {

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Keys of the record in their written order.
enum Field { kV, kIss, kSub, kEmail, kName, kUsername, kAccessToken, kRefreshToken, kClientId,
             kExpiresAt, kRefreshAttempt, kFieldCount };

constexpr std::string_view kFieldNames[kFieldCount] = {
    "v", "iss", "sub", "email", "name", "username", "access_token", "refresh_token", "client_id",
    "expires_at", "refresh_attempt"};

constexpr bool kFieldRequired[kFieldCount] = {true, true, true, true, true, true,
                                              true, true, false, true, false};

constexpr int kMaxDepth = 128;

struct ParseError {
  std::string what;
  std::size_t at;  // byte offset the fault is reported at
};

// Recursive-descent reader over already validated UTF-8.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<ParseError> read(PavoSession& out) {
    skip_ws();
    if (eof()) return ParseError{"EOF while parsing a value, expected struct PavoSession", i_};
    if (s_[i_] != '{') {
      auto kind = kind_at(i_);
      if (!kind) return ParseError{"expected value", i_};
      return ParseError{"invalid type: " + std::string(*kind) + ", expected struct PavoSession", i_};
    }
    ++i_;
    bool seen[kFieldCount] = {};
    skip_ws();
    if (!eof() && s_[i_] == '}') {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        if (eof()) return ParseError{"EOF while parsing an object", i_};
        if (s_[i_] != '"') return ParseError{"key must be a string", i_};
        const std::size_t key_at = i_;
        std::string key;
        if (auto e = read_string(key)) return e;
        skip_ws();
        if (eof()) return ParseError{"EOF while parsing an object", i_};
        if (s_[i_] != ':') return ParseError{"expected `:`", i_};
        ++i_;
        skip_ws();
        const int field = field_index(key);
        if (field < 0) {
          if (auto e = skip_value(1)) return e;
        } else {
          if (seen[field]) return ParseError{"duplicate field `" + key + "`", key_at};
          seen[field] = true;
          if (auto e = read_field(static_cast<Field>(field), out)) return e;
        }
        skip_ws();
        if (eof()) return ParseError{"EOF while parsing an object", i_};
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_] == '}') {
          ++i_;
          break;
        }
        return ParseError{"expected `,` or `}`", i_};
      }
    }
    for (int f = 0; f < kFieldCount; ++f) {
      if (kFieldRequired[f] && !seen[f])
        return ParseError{"missing field `" + std::string(kFieldNames[f]) + "`", i_ - 1};
    }
    skip_ws();
    if (!eof()) return ParseError{"trailing characters", i_};
    return std::nullopt;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }

  void skip_ws() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  static int field_index(std::string_view key) {
    for (int f = 0; f < kFieldCount; ++f)
      if (kFieldNames[f] == key) return f;
    return -1;
  }

  // The JSON type of the value that starts at `at`, by its first character.
  std::optional<std::string_view> kind_at(std::size_t at) const {
    switch (s_[at]) {
      case '{': return "map";
      case '[': return "sequence";
      case '"': return "string";
      case 't':
      case 'f': return "boolean";
      case 'n': return "null";
      case '-': return "number";
      default:
        if (s_[at] >= '0' && s_[at] <= '9') return "number";
        return std::nullopt;
    }
  }

  std::optional<ParseError> wrong_type(std::string_view expected) {
    if (eof()) return ParseError{"EOF while parsing a value", i_};
    auto kind = kind_at(i_);
    if (!kind) return ParseError{"expected value", i_};
    return ParseError{"invalid type: " + std::string(*kind) + ", expected " + std::string(expected), i_};
  }

  std::optional<ParseError> read_field(Field field, PavoSession& out) {
    switch (field) {
      case kV: {
        std::int64_t value = 0;
        if (auto e = read_integer("an unsigned 32-bit integer", 0,
                                  std::numeric_limits<std::uint32_t>::max(), value))
          return e;
        out.v = static_cast<std::uint32_t>(value);
        return std::nullopt;
      }
      case kExpiresAt:
        return read_integer("a signed 64-bit integer", std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(), out.expires_at);
      case kIss: return read_text(out.iss);
      case kSub: return read_text(out.sub);
      case kEmail: return read_text(out.email);
      case kName: return read_text(out.name);
      case kUsername: return read_text(out.username);
      case kAccessToken: return read_text(out.access_token);
      case kRefreshToken: return read_text(out.refresh_token);
      case kClientId: return read_text(out.client_id);
      case kRefreshAttempt: return read_text(out.refresh_attempt);
      case kFieldCount: break;
    }
    return std::nullopt;
  }

  std::optional<ParseError> read_text(std::string& out) {
    if (eof() || s_[i_] != '"') return wrong_type("a string");
    out.clear();
    return read_string(out);
  }

  // A JSON number made only of an optional minus and digits, within [lo, hi].
  std::optional<ParseError> read_integer(std::string_view expected, std::int64_t lo,
                                         std::int64_t hi, std::int64_t& out) {
    if (eof() || !(s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9'))) return wrong_type(expected);
    const std::size_t start = i_;
    bool integral = true;
    if (auto e = scan_number(integral)) return e;
    std::string_view token = s_.substr(start, i_ - start);
    std::string shown(token.substr(0, 40));
    if (token.size() > 40) shown += "...";
    if (!integral)
      return ParseError{"invalid type: floating point `" + shown + "`, expected " + std::string(expected),
                        start};
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || value < lo || value > hi)
      return ParseError{"invalid value: integer `" + shown + "`, expected " + std::string(expected),
                        start};
    out = value;
    return std::nullopt;
  }

  // Moves past one number; `integral` turns false when it has a fraction or an exponent.
  std::optional<ParseError> scan_number(bool& integral) {
    const std::size_t start = i_;
    auto digit = [&] { return !eof() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!eof() && s_[i_] == '-') ++i_;
    if (!digit()) return ParseError{"invalid number", start};
    if (s_[i_] == '0') {
      ++i_;
      if (digit()) return ParseError{"invalid number: leading zero", start};
    } else {
      while (digit()) ++i_;
    }
    if (!eof() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (!digit()) return ParseError{"invalid number", i_};
      while (digit()) ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return ParseError{"invalid number", i_};
      while (digit()) ++i_;
    }
    return std::nullopt;
  }

  std::optional<ParseError> read_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (eof()) return ParseError{"EOF while parsing a string", i_};
      const char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return ParseError{"invalid escape", i_};
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return std::nullopt;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads the string starting at the opening quote into `out`.
  std::optional<ParseError> read_string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (eof()) return ParseError{"EOF while parsing a string", i_};
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20)
        return ParseError{"control character (\\u0000-\\u001F) found while parsing a string", i_};
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      const std::size_t escape_at = i_;
      ++i_;
      if (eof()) return ParseError{"EOF while parsing a string", i_};
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (auto e = read_hex4(cp)) return e;
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return ParseError{"lone trailing surrogate in hex escape", escape_at};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u")
              return ParseError{"lone leading surrogate in hex escape", escape_at};
            i_ += 2;
            std::uint32_t low = 0;
            if (auto e = read_hex4(low)) return e;
            if (low < 0xDC00 || low > 0xDFFF)
              return ParseError{"lone leading surrogate in hex escape", escape_at};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return ParseError{"invalid escape", escape_at};
      }
    }
  }

  // Moves past one value of any type (a key the record does not know).
  std::optional<ParseError> skip_value(int depth) {
    if (depth > kMaxDepth) return ParseError{"recursion limit exceeded", i_};
    if (eof()) return ParseError{"EOF while parsing a value", i_};
    const char c = s_[i_];
    if (c == '"') {
      std::string ignored;
      return read_string(ignored);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      bool integral = true;
      return scan_number(integral);
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (c == word[0]) {
        if (s_.substr(i_, word.size()) != word) return ParseError{"expected value", i_};
        i_ += word.size();
        return std::nullopt;
      }
    }
    if (c != '{' && c != '[') return ParseError{"expected value", i_};
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    ++i_;
    skip_ws();
    if (!eof() && s_[i_] == close) {
      ++i_;
      return std::nullopt;
    }
    for (;;) {
      skip_ws();
      if (object) {
        if (eof()) return ParseError{"EOF while parsing an object", i_};
        if (s_[i_] != '"') return ParseError{"key must be a string", i_};
        std::string ignored;
        if (auto e = read_string(ignored)) return e;
        skip_ws();
        if (eof()) return ParseError{"EOF while parsing an object", i_};
        if (s_[i_] != ':') return ParseError{"expected `:`", i_};
        ++i_;
        skip_ws();
      }
      if (auto e = skip_value(depth + 1)) return e;
      skip_ws();
      if (eof()) return ParseError{object ? "EOF while parsing an object" : "EOF while parsing a list", i_};
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == close) {
        ++i_;
        return std::nullopt;
      }
      return ParseError{object ? "expected `,` or `}`" : "expected `,` or `]`", i_};
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Line (from 1) and column (from 1, in characters) of byte offset `at`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t k = 0; k < at && k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

std::string session_file_text(const PavoSession& s) {
  std::string out = "{";
  auto entry = [&out, first = true](std::string_view key) mutable {
    out += first ? "\n  \"" : ",\n  \"";
    first = false;
    out += key;
    out += "\": ";
  };
  entry("v");
  out += std::to_string(s.v);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"iss", &s.iss},           {"sub", &s.sub},
      {"email", &s.email},       {"name", &s.name},
      {"username", &s.username}, {"access_token", &s.access_token},
      {"refresh_token", &s.refresh_token}, {"client_id", &s.client_id}};
  for (const auto& [key, value] : texts) {
    entry(key);
    append_json_string(out, *value);
  }
  entry("expires_at");
  out += std::to_string(s.expires_at);
  if (!s.refresh_attempt.empty()) {
    entry("refresh_attempt");
    append_json_string(out, s.refresh_attempt);
  }
  out += "\n}";
  return out;
}

pavo::Result<PavoSession> parse_session_text(std::string_view text) {
  if (!is_valid_utf8(text)) return pavo::fail(std::string(kInvalidUtf8Text));
  PavoSession session;
  Reader reader(text);
  if (auto error = reader.read(session)) {
    auto [line, column] = line_column(text, error->at);
    return pavo::fail(error->what + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }
  return session;
}

}  // namespace pavo_local_session
