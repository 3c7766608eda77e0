// Small private files: written in place with mode 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop_bridge.hpp"
#include "unique_fd.hpp"

namespace mail_desktop_bridge {

pavo::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return pavo::fail(std::strerror(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pavo::fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::chmod(path.c_str(), 0600) != 0) return pavo::fail(std::strerror(errno));
  return {};
}

}  // namespace mail_desktop_bridge
