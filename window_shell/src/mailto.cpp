#include "mailto.hpp"

#include <array>
#include <cctype>

namespace window_shell {
namespace {

constexpr std::string_view kScheme = "mailto:";
constexpr std::array<std::string_view, 5> kKeptFields{"to", "cc", "bcc", "subject", "body"};
constexpr std::array<std::string_view, 3> kRecipientFields{"to", "cc", "bcc"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its %XX escapes read; a "%" without two hex digits stays as it is.
std::string read_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The field name with its %XX escapes read and its letters in lower case.
std::string read_name(std::string_view name) {
  std::string out = read_escapes(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// `written` read and written again: every byte but the unreserved ones (and "@" in a recipient)
// as %XX.
void append_escaped(std::string& out, std::string_view written, bool recipient) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : read_escapes(written)) {
    if (unreserved(c) || (recipient && c == '@')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// Recipients as written, separated by ",": each one escaped, the "," between them kept.
void append_recipients(std::string& out, std::string_view written) {
  while (true) {
    const std::size_t comma = written.find(',');
    append_escaped(out, written.substr(0, comma), true);
    if (comma == std::string_view::npos) return;
    out.push_back(',');
    written.remove_prefix(comma + 1);
  }
}

bool one_of(std::string_view name, const auto& names) {
  for (std::string_view wanted : names)
    if (name == wanted) return true;
  return false;
}

}  // namespace

std::string mailto_for_opener(std::string_view address) {
  if (!address.starts_with(kScheme)) return std::string(address);
  address.remove_prefix(kScheme.size());
  address = address.substr(0, address.find('#'));
  const std::size_t question = address.find('?');
  std::string out(kScheme);
  append_recipients(out, address.substr(0, question));
  if (question == std::string_view::npos) return out;
  std::string_view query = address.substr(question + 1);
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    const std::size_t equals = field.find('=');
    const std::string_view written_name = field.substr(0, equals);
    const std::string name = read_name(written_name);
    if (!field.empty() && one_of(name, kKeptFields)) {
      out.push_back(first ? '?' : '&');
      out.append(written_name);  // letters and escapes of letters only: it is a kept name
      if (equals != std::string_view::npos) {
        out.push_back('=');
        const std::string_view value = field.substr(equals + 1);
        if (one_of(name, kRecipientFields)) {
          append_recipients(out, value);
        } else {
          append_escaped(out, value, false);
        }
      }
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace window_shell
