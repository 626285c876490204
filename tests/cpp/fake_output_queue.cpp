// A test seam for the time a request takes on the wire. A pty delivers at
// once whatever its rate, so its output queue (TIOCOUTQ) is always empty.
// This file's ioctl stands in for the C library's in the serial test program
// (the core library is linked in statically) and reports, while armed, the
// queue of a line that drains at a set rate; every other call goes through.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex mutex;
bool armed = false;
bool started = false;
Clock::time_point start;
double queued = 0;
double rate = 0;      // bytes per second
double stall_at = 0;  // the queue stops draining here

int queue_now() {
    std::lock_guard<std::mutex> lock(mutex);
    // The clock starts at the first look, just after the request was written.
    if (!started) {
        started = true;
        start = Clock::now();
    }
    const double gone = std::chrono::duration<double>(Clock::now() - start).count() * rate;
    return static_cast<int>(std::max(queued - gone, stall_at) + 0.999);
}

}  // namespace

namespace vorn::test {

void fake_output_queue(std::size_t bytes, double bytes_per_second, std::size_t stall_at_bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
    started = false;
    queued = static_cast<double>(bytes);
    rate = bytes_per_second;
    stall_at = static_cast<double>(stall_at_bytes);
}

void real_output_queue() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
}

}  // namespace vorn::test

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    bool fake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        fake = armed && request == TIOCOUTQ;
    }
    if (fake) {
        *static_cast<int*>(arg) = queue_now();
        return 0;
    }
    using Real = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
