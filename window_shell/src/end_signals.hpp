#pragma once
// The signals that ask the application to end (SIGTERM, SIGINT, SIGHUP), turned into bytes on a
// pipe that the event loop reads, so that the window is closed the same way as by the user.
#include <atomic>

#include "pavo/result.hpp"
#include "pavo/unique_fd.hpp"

namespace window_shell::end_signals {

// Catches the three signals for the rest of the process's life (once; later calls only hand
// out the pipe again). Each signal caught writes its number as one byte to the pipe; the
// returned descriptor is a new reading end of it. A signal that comes in a child between its
// start and its exec is not counted.
[[nodiscard]] pavo::Result<pavo::UniqueFd> catch_end_signals();

// How many of the three signals have been caught so far.
int caught();

// The bytes a signal leaves on the pipe, read without waiting: the count read (0 when none).
int drain(int fd);

}  // namespace window_shell::end_signals
