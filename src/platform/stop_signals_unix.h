// What the stop-signal watch tells the other Unix platform files: the file
// writes and the key wait end early on a stop signal, and leave a watched
// signal's handler in place.
#pragma once

#include <csignal>

namespace tarvelo {

// The signals that stop a run with options cleanly.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first stop signal the watch caught; 0 while none came (or nothing is
// watched). Safe to read from anywhere, also while signals are blocked.
int stop_signal_caught();

// Whether the watch's handler is installed for `signal_number`.
bool stop_signal_watched(int signal_number);

}  // namespace tarvelo
