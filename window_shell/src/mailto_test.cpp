// The mailto: addresses the opener is given: recipients and the fields of a new message, exactly
// as written; fields that some mail programs read as files to attach, and anything else, left out.
#include <gtest/gtest.h>

#include "mailto.hpp"

namespace window_shell {
namespace {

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
      // The values keep their escapes, also an escaped "&" or "=".
      {"mailto:x@example.com?subject=a%26attach%3D/etc/passwd&body=%E2%9C%93+ok",
       "mailto:x@example.com?subject=a%26attach%3D/etc/passwd&body=%E2%9C%93+ok"},
      // The fragment is no part of the message.
      {"mailto:x@example.com?subject=hi#&attach=/etc/passwd", "mailto:x@example.com?subject=hi"},
      {"mailto:x@example.com#frag", "mailto:x@example.com"},
      {"mailto:x@example.com?attach=/etc/passwd#subject=hi", "mailto:x@example.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(mailto_for_opener(c.given), c.expected) << c.given;
}

}  // namespace
}  // namespace window_shell
