#pragma once
// Process start: prepare the environment, claim the mail database and GUI port, build the
// window shell application and run its event loop.
#include <span>
#include <string_view>

#include "pavo/result.hpp"

namespace pavo_mail {

// Runs the application and returns the process exit status: 0 normally and for a second
// instance, 1 after printing "PAVO Mail: <message>" to standard error, the window shell's own
// status when it ends in failure, 101 when the application context cannot be generated.
int main(int argc, char** argv);

namespace run {

// Start-up and the event loop; the exit status the window shell asks for, or a message.
[[nodiscard]] pavo::Result<int> run(std::span<char* const> args);

// True for a browser helper process: an argument "--type" or one beginning with "--type=".
bool is_helper_process(std::span<char* const> args);

// Sets the remote-debugging port variable to "19302" when it is not set at all.
void default_remote_debugging_port();

inline constexpr const char* kRemoteDebuggingVariable = "PAVO_REMOTE_DEBUGGING_PORT";

}  // namespace run
}  // namespace pavo_mail
