#pragma once
// Locating the browser runtime's folder (CEF_PATH) before the window shell starts.
#include <filesystem>
#include <optional>
#include <vector>

namespace cef_path {

// True when the folder holds "libcef.so", "libcef.dll" or "Chromium Embedded Framework.framework"
// (any kind of entry, symbolic links followed). A missing folder holds nothing.
bool cef_present(const std::filesystem::path& folder);

// The folders searched for the runtime, in order, for an executable in `exe_folder`.
std::vector<std::filesystem::path> candidates(const std::filesystem::path& exe_folder);

// The folder CEF_PATH should name: none when the current value (valid UTF-8, holding the
// runtime) stays, or when no candidate holds the runtime.
std::optional<std::filesystem::path> locate(const std::optional<std::string>& current,
                                            const std::filesystem::path& exe_path);

// Applies `locate` to the process: reads CEF_PATH and the executable's path, sets CEF_PATH.
// Must run before the program starts any thread of its own.
void locate_runtime();

}  // namespace cef_path
