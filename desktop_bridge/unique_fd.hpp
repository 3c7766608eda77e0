#pragma once
// The daemon bridge's name for the shared descriptor owner.
#include "pavo/unique_fd.hpp"

namespace mail_desktop_bridge {

using UniqueFd = pavo::UniqueFd;

}  // namespace mail_desktop_bridge
