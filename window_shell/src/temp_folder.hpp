#pragma once
// Temporary folders of one run of the shell. Each holds a lock file that the run keeps locked
// for as long as it lasts, so that the folder of a run that was killed before it could remove
// it can be told from that of a live run, and removed at a later start.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "pavo/unique_fd.hpp"

namespace window_shell {

// The lock file inside each folder; it appears only once it is locked.
inline constexpr std::string_view kRunLockName = ".pavo-run.lock";

// A temporary folder of ours, removed with everything in it when this goes.
class TempFolder {
 public:
  TempFolder() = default;
  // Makes "<parent>/<prefix>XXXXXX" (mode 0700) locked for this run; empty when that fails.
  static TempFolder make(const std::filesystem::path& parent, const std::string& prefix);
  TempFolder(TempFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder, then lets go of its lock.
  void remove();

 private:
  std::filesystem::path path_;
  pavo::UniqueFd lock_;
};

// Removes the folders "<parent>/<prefix>XXXXXX" left behind by runs that are over: only a
// folder of this user, not a link, of mode 0700, holding a lock file of this user that no
// live run holds. Links inside are removed, never followed. Returns how many were removed.
std::size_t remove_abandoned_temp_folders(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace window_shell
