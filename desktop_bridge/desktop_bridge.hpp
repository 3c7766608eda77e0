#pragma once
// The daemon bridge: private files, the GUI session token and the mailbox owner binding.
#include <filesystem>
#include <string>
#include <string_view>

#include "pavo/result.hpp"

namespace mail_desktop_bridge {

// Writes `bytes` to `path`, creating it with mode 0600 (or truncating it) and setting the mode
// to exactly 0600 afterwards. The error is the operating system's text alone.
[[nodiscard]] pavo::Result<void> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

}  // namespace mail_desktop_bridge
