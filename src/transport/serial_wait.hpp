// How the POSIX serial layer waits for its port. poll() where it works on
// ttys; select() on Apple, whose poll() does not support tty devices. CMake
// builds one of serial_wait_poll.cpp and serial_wait_select.cpp
// (VORN_SERIAL_WAIT), so either can be tested on Linux.
#pragma once

#include <chrono>

namespace vorn::detail {

// What a wait found: none of these (0) when it timed out or a signal cut it
// short, else one or both of them.
constexpr int wait_timed_out = 0;
constexpr int wait_ready = 1;    // the descriptor can be read (or written)
constexpr int wait_hung_up = 2;  // the system reports a hang-up or an error

// Waits at most `wait` for `fd` to become readable, or writable when
// `for_output`. Returns a combination of the flags above, or -1 with errno set
// when the wait itself fails.
int wait_for(int fd, bool for_output, std::chrono::nanoseconds wait);

// True when `fd` is a descriptor the wait can take at all.
bool wait_takes(int fd);

// What the wait is, for a refused descriptor's message.
extern const char* const wait_name;

}  // namespace vorn::detail
