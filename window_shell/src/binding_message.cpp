#include "binding_message.hpp"

#include <limits>

#include "excerpt.hpp"

namespace window_shell {
namespace {

using nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  std::size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  unsigned char second = at(i + 1);
  if (b == 0xE0 && second < 0xA0) return 0;  // overlong
  if (b == 0xED && second > 0x9F) return 0;  // surrogate
  if (b == 0xF0 && second < 0x90) return 0;  // overlong
  if (b == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
  return n;
}

// The value of a \uXXXX escape at `i` (which points at the backslash), or -1.
int escape_value(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The page's request id of a message too large to be read: the script that sends every message
// writes it first, so the reader stops as soon as it has it (or anything else).
std::optional<std::int64_t> leading_id(std::string_view payload) {
  struct FirstId : json::json_sax_t {
    int depth = 0;
    bool at_id = false;
    std::optional<std::int64_t> id;
    bool stop() { return false; }
    bool null() override { return stop(); }
    bool boolean(bool) override { return stop(); }
    bool number_integer(number_integer_t value) override {
      if (at_id) id = value;
      return stop();
    }
    bool number_unsigned(number_unsigned_t value) override {
      if (at_id && value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
        id = static_cast<std::int64_t>(value);
      return stop();
    }
    bool number_float(number_float_t, const string_t&) override { return stop(); }
    bool string(string_t&) override { return stop(); }
    bool binary(binary_t&) override { return stop(); }
    bool start_object(std::size_t) override { return ++depth == 1; }
    bool key(string_t& name) override {
      at_id = depth == 1 && name == "id";
      return at_id;
    }
    bool end_object() override { return stop(); }
    bool start_array(std::size_t) override { return stop(); }
    bool end_array() override { return stop(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } reader;
  json::sax_parse(payload, &reader, json::input_format_t::json, false);
  return reader.id;
}


}  // namespace

std::string repair_json_text(std::string_view s, Unpaired unpaired) {
  std::string out;
  out.reserve(s.size());
  auto lone = [&](std::size_t at) {
    if (unpaired == Unpaired::replace) {
      out += kReplacement;
    } else {
      out += '\\';
      out.append(s.substr(at, 6));
    }
  };
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      int value = escape_value(s, i);
      if (value >= 0xD800 && value <= 0xDBFF) {
        int low = escape_value(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          lone(i);
          i += 6;
        }
        continue;
      }
      if (value >= 0xDC00 && value <= 0xDFFF) {
        lone(i);
        i += 6;
        continue;
      }
      // Any other escape: copy the backslash and the character it escapes together.
      out.push_back(c);
      if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80) out.push_back(s[++i]);
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

BindingMessage read_binding_message(std::string_view payload) {
  BindingMessage message;
  if (payload.size() > kMaxPageMessage) {
    message.id = leading_id(payload);
    message.error = "The page sent a message of " + std::to_string(payload.size()) + " bytes; at most " +
                    std::to_string(kMaxPageMessage) + " bytes (32 MB) can be sent to the shell";
    return message;
  }
  // The reader itself keeps its nesting on the heap; values below the limit are not built at all.
  BoundedJson read = parse_bounded_json(payload, kMaxArgsDepth);
  bool repaired = false;
  if (read.value.is_discarded()) {
    // Text that is not valid Unicode (a lone surrogate, bytes that are not UTF-8) is refused, but
    // its id is still read so that the page hears of the refusal.
    read = parse_bounded_json(repair_json_text(payload), kMaxArgsDepth);
    if (read.value.is_discarded()) return message;
    repaired = true;
  }
  json& parsed = read.value;
  const bool too_deep = read.too_deep;
  if (!parsed.is_object()) return message;
  auto id = parsed.find("id");
  if (id == parsed.end()) return message;
  if (id->is_number_integer() && !id->is_number_unsigned()) {
    message.id = id->get<std::int64_t>();
  } else if (id->is_number_unsigned() &&
             id->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    message.id = static_cast<std::int64_t>(id->get<std::uint64_t>());
  } else {
    return message;
  }

  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    message.error = "The page sent a command without a name";
    return message;
  }
  if (cmd->get_ref<const std::string&>().size() > kMaxCommandName) {
    message.error = "The page sent a command name of " + std::to_string(cmd->get_ref<const std::string&>().size()) +
                    " bytes, which no command has: \"" + excerpt(cmd->get_ref<const std::string&>(), 40) + "\"";
    return message;
  }
  message.command = cmd->get<std::string>();
  const std::string named = "Command \"" + message.command + "\"";
  if (repaired) {
    message.error = named + " was sent with text that is not valid Unicode";
    return message;
  }
  if (too_deep) {
    message.error = named + " has arguments nested too deeply (" + depth_limit_text(kMaxArgsDepth) + ")";
    return message;
  }
  auto args = parsed.find("args");
  if (args != parsed.end() && !args->is_null()) message.args = std::move(*args);
  return message;
}

}  // namespace window_shell
