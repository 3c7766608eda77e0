#pragma once
// Running a client as another user (uid/gid 65534), for tests of what other users on this
// machine get. Needs root; callers skip otherwise.
#include <cstdio>
#include <string>

namespace pavo::testing {

// Runs a bash script as uid/gid 65534 with `args` after it and returns what it printed, without
// the trailing blanks and newlines.
inline std::string run_as_nobody(const std::string& script, const std::string& args) {
  std::string command =
      "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c '" + script + "' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace pavo::testing
