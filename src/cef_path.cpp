// Browser runtime location: keep a valid CEF_PATH, else search fixed places beside the executable.
#include "cef_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "env.hpp"
#include "sys_util.hpp"

namespace fs = std::filesystem;

namespace cef_path {
namespace {

bool entry_exists(const fs::path& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) == 0;
}

// The development build tree's runtime folders. Our build carries no runtime of its own
// (the window shell drives the system's Chromium), so there is nothing to fall back to.
std::vector<fs::path> build_tree_candidates() { return {}; }

}  // namespace

bool cef_present(const fs::path& folder) {
  for (const char* name : {"libcef.so", "libcef.dll", "Chromium Embedded Framework.framework"}) {
    if (entry_exists(folder / name)) return true;
  }
  return false;
}

std::vector<fs::path> candidates(const fs::path& exe_folder) {
  std::vector<fs::path> list = {
      exe_folder,
      exe_folder / "resources/cef",
      exe_folder / "../resources/cef",
      exe_folder / "../Resources/resources/cef",
      exe_folder / "Frameworks",
      exe_folder / "../Frameworks",
  };
  std::error_code ec;
  fs::directory_iterator it(exe_folder / "../lib", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    list.push_back(it->path() / "resources/cef");
  }
  return list;
}

std::optional<fs::path> locate(const std::optional<std::string>& current, const fs::path& exe_path) {
  if (current && pavo_local_session::is_valid_utf8(*current) && cef_present(*current)) return std::nullopt;
  const fs::path exe_folder = exe_path.parent_path();
  if (exe_path.empty() || exe_folder.empty()) return std::nullopt;
  for (const auto& folder : candidates(exe_folder)) {
    if (cef_present(folder)) return folder;
  }
  for (const auto& folder : build_tree_candidates()) {
    if (cef_present(folder)) return folder;
  }
  return std::nullopt;
}

void locate_runtime() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  if (auto found = locate(env::raw("CEF_PATH"), exe)) ::setenv("CEF_PATH", found->c_str(), 1);
}

}  // namespace cef_path
