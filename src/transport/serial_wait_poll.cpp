// The serial layer's wait through poll(): any descriptor, no size limit.
#include <poll.h>

#include <cerrno>

#include "serial_common.hpp"
#include "serial_wait.hpp"

namespace vorn::detail {

const char* const wait_name = "poll()";

bool wait_takes(int fd) { return fd >= 0; }

int wait_for(int fd, bool for_output, std::chrono::nanoseconds wait) {
    const short wanted = for_output ? POLLOUT : POLLIN;
    pollfd p{fd, wanted, 0};
    const int rc = ::poll(&p, 1, poll_ms(wait));
    if (rc < 0) return errno == EINTR ? wait_timed_out : -1;
    if (rc == 0) return wait_timed_out;
    return ((p.revents & wanted) ? wait_ready : 0) | ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? wait_hung_up : 0);
}

}  // namespace vorn::detail
