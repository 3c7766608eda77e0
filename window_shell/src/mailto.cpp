#include "mailto.hpp"

#include <array>
#include <cctype>

namespace window_shell {
namespace {

constexpr std::string_view kScheme = "mailto:";
constexpr std::array<std::string_view, 5> kKeptFields{"to", "cc", "bcc", "subject", "body"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The field name with its %XX escapes read and its letters in lower case; a "%" without two hex
// digits stays as it is.
std::string read_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size()) {
      int high = hex_value(name[i + 1]);
      int low = hex_value(name[i + 2]);
      if (high >= 0 && low >= 0) {
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool kept(std::string_view field) {
  const std::string name = read_name(field.substr(0, field.find('=')));
  for (std::string_view wanted : kKeptFields)
    if (name == wanted) return true;
  return false;
}

}  // namespace

std::string mailto_for_opener(std::string_view address) {
  if (!address.starts_with(kScheme)) return std::string(address);
  address = address.substr(0, address.find('#'));
  const std::size_t question = address.find('?');
  std::string out(address.substr(0, question));
  if (question == std::string_view::npos) return out;
  std::string_view query = address.substr(question + 1);
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    if (!field.empty() && kept(field)) {
      out.push_back(first ? '?' : '&');
      out.append(field);
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace window_shell
