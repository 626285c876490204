// The serial layer's wait through select(), which works on ttys everywhere
// (Apple's poll() does not). An fd_set holds descriptors below FD_SETSIZE
// only: the port refuses any other at opening, and the wait checks again,
// since writing past the set would corrupt memory.
#include <sys/select.h>

#include <cerrno>

#include "serial_common.hpp"
#include "serial_wait.hpp"

namespace vorn::detail {

const char* const wait_name = "select()";

bool wait_takes(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

int wait_for(int fd, bool for_output, std::chrono::nanoseconds wait) {
    if (!wait_takes(fd)) {
        errno = EMFILE;
        return -1;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Rounded up to whole milliseconds, as poll() would wait.
    const long long ms = wait_ms(wait);
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(ms % 1000 * 1000);
    const int rc = ::select(fd + 1, for_output ? nullptr : &set, for_output ? &set : nullptr, nullptr, &tv);
    if (rc < 0) return errno == EINTR ? wait_timed_out : -1;
    // A hung-up port shows as ready; the read or write that follows finds out.
    return rc == 0 ? wait_timed_out : wait_ready;
}

}  // namespace vorn::detail
