#pragma once
// What the opener is given for a mailto: address. Some mail programs read fields such as
// attach= or attachment= as local files to add to the message, so a link in a mail could make
// them send the user's files: only the recipients and the fields a new message needs are kept.
#include <string>
#include <string_view>

namespace window_shell {

// `address` (beginning with "mailto:") with its recipients and only its to, cc, bcc, subject and
// body fields, each exactly as written and in their order; every other field and any fragment
// are left out. A field's name is compared without regard to case, after its %XX escapes are
// read ("%61ttach" is attach). Fields are separated by "&".
[[nodiscard]] std::string mailto_for_opener(std::string_view address);

}  // namespace window_shell
