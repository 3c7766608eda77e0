#include "access.hpp"

namespace window_shell {
namespace {

bool match_from(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      auto rest = p.substr(2);
      for (std::size_t i = 0; i <= t.size(); ++i)
        if (match_from(rest, t.substr(i))) return true;
      return false;
    }
    if (p.front() == '*') {
      auto rest = p.substr(1);
      for (std::size_t i = 0; i <= t.size(); ++i) {
        if (match_from(rest, t.substr(i))) return true;
        if (i < t.size() && t[i] == '/') return false;
      }
      return false;
    }
    if (t.empty()) return false;
    if (p.front() == '?') {
      if (t.front() == '/') return false;
    } else if (p.front() != t.front()) {
      return false;
    }
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

std::string quoted(std::string_view command) { return "\"" + std::string(command) + "\""; }

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return match_from(pattern, text); }

pavo::Result<const Scope*> check_access(const Context& context, std::string_view command,
                                        const Caller& caller) {
  auto found = context.access.find(command);
  if (found == context.access.end())
    return pavo::fail("Command " + quoted(command) + " is not allowed by the application's access list");
  bool window_matched = false;
  for (const Grant& grant : found->second) {
    bool matches = false;
    for (const auto& pattern : grant.windows)
      if (glob_match(pattern, caller.window_label)) matches = true;
    if (!matches) continue;
    window_matched = true;
    if (grant.local_only && !caller.local) continue;
    if (!grant.scope) return static_cast<const Scope*>(nullptr);
    auto scope = context.scopes.find(*grant.scope);
    if (scope == context.scopes.end())
      return pavo::fail("Command " + quoted(command) + " names a scope that the application does not define");
    return &scope->second;
  }
  if (!window_matched)
    return pavo::fail("Command " + quoted(command) + " is not allowed for the window \"" + caller.window_label + "\"");
  return pavo::fail("Command " + quoted(command) + " is not allowed for pages outside the application");
}

}  // namespace window_shell
