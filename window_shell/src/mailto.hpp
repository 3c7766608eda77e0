#pragma once
// What the opener is given for a mailto: address. Some mail programs read fields such as
// attach= or attachment= as local files to add to the message, so a link in a mail could make
// them send the user's files: only the recipients and the fields a new message needs are kept.
// Some also split an address at ";" or at every "?", so every kept recipient and value is
// written again with nothing in it that any reader could take for a separator.
#include <string>
#include <string_view>

namespace window_shell {

// `address` (beginning with "mailto:") with its recipients and only its to, cc, bcc, subject and
// body fields, in their order; every other field and any fragment are left out. A field's name
// is compared without regard to case, after its %XX escapes are read ("%61ttach" is attach), and
// a kept name stays as written (it holds only letters and their escapes). Fields are separated
// by "&", a name from its value by the first "=".
//
// Each recipient (those of the address part and of to, cc and bcc, separated by ",") and each
// subject or body value has its %XX escapes read ("%" that begins no escape is a "%") and is
// written again with every byte but ALPHA / DIGIT / "-" / "." / "_" / "~" as an escape with
// upper-case hex digits; "@" stays in recipients. The "," between recipients stays; a "," inside
// a recipient (written "%2C") or in a subject or body is escaped. So what each value means is
// unchanged, and ";", "?", "&", "=", "#", "%" and "," inside one never read as separators.
[[nodiscard]] std::string mailto_for_opener(std::string_view address);

}  // namespace window_shell
