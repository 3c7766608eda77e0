#pragma once
// The access list: which page may invoke which command, and with which scope.
#include <string>
#include <string_view>

#include "pavo/result.hpp"
#include "window_shell/context.hpp"

namespace window_shell {

// Glob match: "*" is any run of characters except "/", "**" any run including "/",
// "?" one character other than "/".
bool glob_match(std::string_view pattern, std::string_view text);

struct Caller {
  std::string window_label;  // "main"
  bool local = false;        // the page comes from the app origin
};

// The scope of the first grant that lets this caller invoke the command (nullptr when that
// grant has none), or the shell's refusal naming the command.
[[nodiscard]] pavo::Result<const Scope*> check_access(const Context& context, std::string_view command,
                                                      const Caller& caller);

}  // namespace window_shell
