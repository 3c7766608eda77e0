// The mailto: addresses the opener is given: recipients and the fields of a new message, each
// recipient and value written again with everything but letters, digits, "-._~" (and "@" in an
// address) as %XX escapes, so that no ";", "?", "&", "=", "#" or "," in a value reads as a
// separator; fields that some mail programs read as files to attach, and anything else, left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "mailto.hpp"

namespace window_shell {
namespace {

// An independent reading of a mailto: address as RFC 6068 reads it: the fragment cut off, the
// recipients of the address part split at ",", the fields split at "&", each name and value split
// at the first "=", escapes read. Only to, cc, bcc, subject and body fields are kept, as the
// opener's rewriting keeps them; the values of to, cc and bcc are lists of recipients.
struct Field {
  std::string name;  // escapes read, lower case
  bool has_value = false;
  std::vector<std::string> values;  // escapes read; one unless the field holds recipients
  bool operator==(const Field&) const = default;
};

struct Reading {
  std::vector<std::string> recipients;  // escapes read
  std::vector<Field> fields;
  bool operator==(const Reading&) const = default;
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t found = text.find(at);
    parts.push_back(text.substr(0, found));
    if (found == std::string_view::npos) return parts;
    text.remove_prefix(found + 1);
  }
}

bool holds_recipients(std::string_view name) { return name == "to" || name == "cc" || name == "bcc"; }

bool kept_name(std::string_view name) { return holds_recipients(name) || name == "subject" || name == "body"; }

Reading read(std::string_view address) {
  Reading reading;
  address.remove_prefix(std::string_view("mailto:").size());
  address = address.substr(0, address.find('#'));
  const std::size_t question = address.find('?');
  for (std::string_view recipient : split(address.substr(0, question), ','))
    reading.recipients.push_back(decode(recipient));
  if (question == std::string_view::npos) return reading;
  for (std::string_view written : split(address.substr(question + 1), '&')) {
    if (written.empty()) continue;
    const std::size_t equals = written.find('=');
    Field field;
    for (char c : decode(written.substr(0, equals)))
      field.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (!kept_name(field.name)) continue;
    field.has_value = equals != std::string_view::npos;
    if (field.has_value) {
      const std::string_view value = written.substr(equals + 1);
      if (holds_recipients(field.name)) {
        for (std::string_view recipient : split(value, ',')) field.values.push_back(decode(recipient));
      } else {
        field.values.push_back(decode(value));
      }
    }
    reading.fields.push_back(std::move(field));
  }
  return reading;
}

bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Whether `written` holds only unreserved characters and %XX escapes with upper-case hex digits
// (and "@" where it is an address): then nothing in it reads as a separator, however lax the
// reader.
::testing::AssertionResult fully_escaped(std::string_view written, bool address) {
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (unreserved(c) || (address && c == '@')) continue;
    const auto upper_hex = [&](std::size_t at) {
      return at < written.size() && hex(written[at]) >= 0 && !std::islower(static_cast<unsigned char>(written[at]));
    };
    if (c == '%' && upper_hex(i + 1) && upper_hex(i + 2)) {
      i += 2;
      continue;
    }
    return ::testing::AssertionFailure() << "\"" << written << "\" holds '" << c << "' at " << i;
  }
  return ::testing::AssertionSuccess();
}

// What the opener is given reads as the address did (same recipients, same kept fields, each
// value the same once its escapes are read), and its only separators are the ones that reading
// needs: one "?" before the fields, "&" between them, one "=" in each field with a value, ","
// between recipients; every recipient and value is fully escaped.
void expect_same_reading_and_no_other_separators(std::string_view given, std::string_view got) {
  SCOPED_TRACE(std::string(given) + " -> " + std::string(got));
  ASSERT_TRUE(got.starts_with("mailto:"));
  EXPECT_EQ(read(got), read(given));
  const Reading reading = read(got);
  std::size_t commas = reading.recipients.size() - 1;
  std::size_t equals = 0;
  for (const Field& field : reading.fields) {
    if (!field.has_value) continue;
    ++equals;
    if (holds_recipients(field.name)) commas += field.values.size() - 1;
  }
  const std::string_view text = got.substr(std::string_view("mailto:").size());
  const auto count = [&](char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); };
  EXPECT_EQ(count('?'), reading.fields.empty() ? 0u : 1u);
  EXPECT_EQ(count('&'), reading.fields.empty() ? 0u : reading.fields.size() - 1);
  EXPECT_EQ(count('='), equals);
  EXPECT_EQ(count(','), commas);
  EXPECT_EQ(count(';'), 0u);
  EXPECT_EQ(count('#'), 0u);
  const std::size_t question = text.find('?');
  for (std::string_view recipient : split(text.substr(0, question), ',')) EXPECT_TRUE(fully_escaped(recipient, true));
  if (question == std::string_view::npos) return;
  for (std::string_view written : split(text.substr(question + 1), '&')) {
    const std::size_t at = written.find('=');
    EXPECT_TRUE(fully_escaped(written.substr(0, at), false));  // the name, as written
    if (at == std::string_view::npos) continue;
    std::string name;
    for (char c : decode(written.substr(0, at)))
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const bool address = holds_recipients(name);
    for (std::string_view piece : address ? split(written.substr(at + 1), ',') : std::vector{written.substr(at + 1)})
      EXPECT_TRUE(fully_escaped(piece, address));
  }
}

TEST(MailtoForOpenerTest, KeepsRecipientsAndMessageFieldsOnly) {
  struct Case {
    const char* given;
    const char* expected;
  };
  const Case cases[] = {
      // Nothing to leave out.
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"mailto:a@example.com,b@example.com", "mailto:a@example.com,b@example.com"},
      {"mailto:a@example.com,%20b@example.com?cc=c@example.com,d@example.com&bcc=e@example.com",
       "mailto:a@example.com,%20b@example.com?cc=c@example.com,d@example.com&bcc=e@example.com"},
      {"mailto:?to=a@example.com&subject=Hi%20there&body=Line%201%0D%0ALine%202",
       "mailto:?to=a@example.com&subject=Hi%20there&body=Line%201%0D%0ALine%202"},
      // Files to attach, by any name a mail program reads.
      {"mailto:x@evil.example?subject=hi&attach=/home/me/.pavo/session&attachment=file:///etc/shadow",
       "mailto:x@evil.example?subject=hi"},
      {"mailto:x@evil.example?attach=/etc/passwd", "mailto:x@evil.example"},
      {"mailto:x@evil.example?file=/etc/passwd&body=hello", "mailto:x@evil.example?body=hello"},
      {"mailto:x@evil.example?ATTACH=/etc/passwd&Attachment=/etc/shadow&Subject=Hi",
       "mailto:x@evil.example?Subject=Hi"},
      // Names written with escapes are read before they are compared; kept ones stay as written.
      {"mailto:x@evil.example?%61ttach=/etc/passwd&%41TTACHMENT=/etc/shadow&%66ile=/x&%73ubject=hi",
       "mailto:x@evil.example?%73ubject=hi"},
      {"mailto:x@evil.example?attach%3D=/etc/passwd&to%=y@example.com&%zzattach=1", "mailto:x@evil.example"},
      // Other fields, empty fields and fields without a value.
      {"mailto:x@example.com?in-reply-to=%3Cid@example.com%3E&x-mailer=evil&subject=hi", "mailto:x@example.com?subject=hi"},
      {"mailto:x@example.com?&&subject=&body&attach=&", "mailto:x@example.com?subject=&body"},
      {"mailto:x@example.com?", "mailto:x@example.com"},
      {"mailto:x@example.com?attach", "mailto:x@example.com"},
      // An escaped "&" or "=" in a value stays escaped; "/" and "+" are escaped too ("+" is a plus).
      {"mailto:x@example.com?subject=a%26attach%3D/etc/passwd&body=%E2%9C%93+ok",
       "mailto:x@example.com?subject=a%26attach%3D%2Fetc%2Fpasswd&body=%E2%9C%93%2Bok"},
      // The fragment is no part of the message.
      {"mailto:x@example.com?subject=hi#&attach=/etc/passwd", "mailto:x@example.com?subject=hi"},
      {"mailto:x@example.com#frag", "mailto:x@example.com"},
      {"mailto:x@example.com?attach=/etc/passwd#subject=hi", "mailto:x@example.com"},
      // A ";" or a second "?" is part of the value or recipient it stands in, never a separator.
      {"mailto:x@e.example?subject=a;attach=/etc/passwd", "mailto:x@e.example?subject=a%3Battach%3D%2Fetc%2Fpasswd"},
      {"mailto:x@e.example;attach=/etc/passwd", "mailto:x@e.example%3Battach%3D%2Fetc%2Fpasswd"},
      {"mailto:x@e.example?subject=hi?attach=/etc/passwd", "mailto:x@e.example?subject=hi%3Fattach%3D%2Fetc%2Fpasswd"},
      {"mailto:x@e.example;attach=/a?subject=hi;attach=/b&body=x?attach=/c",
       "mailto:x@e.example%3Battach%3D%2Fa?subject=hi%3Battach%3D%2Fb&body=x%3Fattach%3D%2Fc"},
      {"mailto:?to=a@e.example;attach=/etc/passwd,b@e.example&cc=c@e.example?attach=/x&bcc=d@e.example;file=/y",
       "mailto:?to=a@e.example%3Battach%3D%2Fetc%2Fpasswd,b@e.example&cc=c@e.example%3Fattach%3D%2Fx"
       "&bcc=d@e.example%3Bfile%3D%2Fy"},
      // A name holding ";" or "?" is no kept name.
      {"mailto:x@e.example?subject;attach=/etc/passwd&body?attach=/etc/shadow", "mailto:x@e.example"},
      // "=" after the first in a field is part of the value.
      {"mailto:x@e.example?subject=a=b==attach=/etc/passwd&to=y=z@e.example",
       "mailto:x@e.example?subject=a%3Db%3D%3Dattach%3D%2Fetc%2Fpasswd&to=y%3Dz@e.example"},
      // Escaped separators stay escaped, in values and in the address part; hex digits in upper case.
      {"mailto:a%26attach%3D%2Fetc%2Fpasswd@e.example,b%3Bc%3Fd%23e@e.example?subject=%23attach=/x&body=%3f%3b%26%3d%23%2c",
       "mailto:a%26attach%3D%2Fetc%2Fpasswd@e.example,b%3Bc%3Fd%23e@e.example?subject=%23attach%3D%2Fx"
       "&body=%3F%3B%26%3D%23%2C"},
      {"mailto:x@e.example?subject=%e2%9c%93%3a", "mailto:x@e.example?subject=%E2%9C%93%3A"},
      // A "%" that begins no escape is a "%".
      {"mailto:x@e.example?subject=100%25&body=50%", "mailto:x@e.example?subject=100%25&body=50%25"},
      {"mailto:100%zz@e.example?subject=%2&body=%%41", "mailto:100%25zz@e.example?subject=%252&body=%25A"},
      // "," separates recipients in the address part and in to, cc and bcc; an escaped one stays inside
      // its recipient, and in a subject or body "," is escaped.
      {"mailto:%22a%2Cb%22@e.example,c@e.example?to=%22d%2ce%22@e.example,,f@e.example&subject=a,b&body=,",
       "mailto:%22a%2Cb%22@e.example,c@e.example?to=%22d%2Ce%22@e.example,,f@e.example&subject=a%2Cb&body=%2C"},
      // "@" stays in recipients (also an escaped one) and is escaped in a subject or body.
      {"mailto:%22not%40me%22@e.example?cc=%40@e.example&subject=me@home&body=%40",
       "mailto:%22not@me%22@e.example?cc=@@e.example&subject=me%40home&body=%40"},
      // Everything else outside letters, digits and "-._~" is escaped.
      {"mailto:first.last-1_~@e.example?subject=(hi)!*'$:/[]%20%7F%C3%A9",
       "mailto:first.last-1_~@e.example?subject=%28hi%29%21%2A%27%24%3A%2F%5B%5D%20%7F%C3%A9"},
  };
  for (const Case& c : cases) {
    const std::string got = mailto_for_opener(c.given);
    EXPECT_EQ(got, c.expected) << c.given;
    expect_same_reading_and_no_other_separators(c.given, got);
  }
}

}  // namespace
}  // namespace window_shell
