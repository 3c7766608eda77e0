#pragma once
// Reading other processes' files under /proc in tests that watch processes start and end.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>

#include "pavo/unique_fd.hpp"

namespace pavo::testing {

// The whole of a file under /proc/<pid>/; none once the process is gone, also when it goes
// while the file is read (the read then fails with ESRCH, which a stream would throw for).
inline std::optional<std::string> proc_file(const std::string& pid, const char* name) {
  pavo::UniqueFd fd(::open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  if (n < 0) return std::nullopt;
  return text;
}

// The process line of /proc/<pid>/stat after the name: state, parent, process group.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

inline std::optional<ProcStat> proc_stat(const std::string& pid) {
  const std::string text = proc_file(pid, "stat").value_or("");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcStat st;
  std::istringstream rest(text.substr(close + 2));
  if (!(rest >> st.state >> st.parent >> st.group)) return std::nullopt;
  return st;
}

}  // namespace pavo::testing
