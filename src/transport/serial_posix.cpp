// POSIX serial layer: the port is a tty in raw 8N1 with a non-blocking
// descriptor. While the device thinks, the exchange sleeps in poll() until
// input arrives or the response deadline runs out, so waiting burns no CPU.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__linux__)
// termios2 takes any rate the driver accepts (BOTHER), not just the Bnnn
// table. Its header cannot share a translation unit with <termios.h>, so on
// Linux every line call here is a plain ioctl.
#include <asm/termbits.h>
#else
#include <termios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "serial_common.hpp"
#include "vorn/interface.hpp"

namespace vorn {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

#if defined(__linux__)
using LineSettings = struct termios2;

bool get_line(int fd, LineSettings& t) { return ::ioctl(fd, TCGETS2, &t) == 0; }
bool put_line(int fd, const LineSettings& t) { return ::ioctl(fd, TCSETS2, &t) == 0; }
bool set_rate(LineSettings& t, speed_t baud) {
    // A zero input-rate field makes the input rate follow the output rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return true;
}
speed_t rate_of(const LineSettings& t) { return t.c_ospeed; }
bool flush(int fd, int queues) { return ::ioctl(fd, TCFLSH, queues) == 0; }
#else
using LineSettings = struct termios;

bool get_line(int fd, LineSettings& t) { return ::tcgetattr(fd, &t) == 0; }
bool put_line(int fd, const LineSettings& t) { return ::tcsetattr(fd, TCSANOW, &t) == 0; }
// The BSDs and macOS take the rate itself as speed_t.
bool set_rate(LineSettings& t, speed_t baud) {
    return ::cfsetispeed(&t, baud) == 0 && ::cfsetospeed(&t, baud) == 0;
}
speed_t rate_of(const LineSettings& t) { return ::cfgetospeed(&t); }
bool flush(int fd, int queues) { return ::tcflush(fd, queues) == 0; }
#endif

constexpr tcflag_t line_cflags = CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL;
constexpr tcflag_t raw_8n1 = CS8 | CREAD | CLOCAL;

// Raw 8N1: receiver on, modem-status lines ignored, no flow control of either
// kind, and no translation of any byte in either direction.
void make_raw(LineSettings& t) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= ~line_cflags;
#ifdef CMSPAR
    t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    t.c_cflag |= raw_8n1;
    // Reads return at once with whatever has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// The driver may silently keep settings it cannot do, so they are read back.
// A rate more than 3 % from the one asked for garbles frames: it counts as
// refused, while a driver's nearest achievable rate is fine.
bool settings_took(int fd, const LineSettings& want) {
    LineSettings got{};
    if (!get_line(fd, got)) return false;
    const auto asked = static_cast<double>(rate_of(want));
    const auto rate = static_cast<double>(rate_of(got));
    return got.c_iflag == want.c_iflag && got.c_oflag == want.c_oflag && got.c_lflag == want.c_lflag &&
           (got.c_cflag & line_cflags) == raw_8n1 && got.c_cc[VMIN] == 0 && got.c_cc[VTIME] == 0 &&
           rate >= asked * 0.97 && rate <= asked * 1.03;
}

// A bare name such as ttyUSB0 means the device of that name in /dev.
std::string device_path(const std::string& port) {
    const bool bare = std::none_of(port.begin(), port.end(), [](char c) { return c == '/'; });
    return bare ? "/dev/" + port : port;
}

// Gives up the exclusive claim (which a pty's slave would otherwise keep after
// close) and closes the descriptor.
void close_port(int fd, bool exclusive) {
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

// Owns the descriptor while the port is being set up, so every failure on the
// way closes it again.
struct OpeningPort {
    int fd;
    bool exclusive = false;
    ~OpeningPort() {
        if (fd >= 0) close_port(fd, exclusive);
    }
    int release() { return std::exchange(fd, -1); }
};

void configure(OpeningPort& port, int baud) {
    const int fd = port.fd;
    // Exclusive use. The lock refuses a second open by anyone, root included,
    // from this process or another; TIOCEXCL also keeps out unprivileged
    // programs that take no lock. A file that is no tty fails just below.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) fail("couldn't open COM port");
    if (::ioctl(fd, TIOCEXCL) == 0) {
        port.exclusive = true;
    } else if (errno != ENOTTY) {
        fail("couldn't open COM port");
    }

    LineSettings t{};
    if (!get_line(fd, t)) fail("couldn't get COM state");
    make_raw(t);
    if (baud <= 0 || !set_rate(t, static_cast<speed_t>(baud)) || !put_line(fd, t) || !settings_took(fd, t))
        fail("couldn't set COM state");
    // DTR and RTS inactive. Ports without modem lines (a pty, some adapters)
    // refuse the call, which is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);

    // Reads never wait: VMIN and VTIME are 0 above, and the descriptor stays
    // non-blocking.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("couldn't set COM timeouts");

    if (!flush(fd, TCIOFLUSH)) fail("couldn't purge COM port");
}

// Whole milliseconds for poll(), rounded up so that a timed-out wait always
// reaches the deadline.
int poll_ms(std::chrono::nanoseconds left) {
    return static_cast<int>((left.count() + 999'999) / 1'000'000);
}

// Header and payload go out in one writev; a partial write carries on with
// the rest. A port that takes nothing for the whole limit is stuck (a stopped
// peer, a USB adapter refusing data): its queued output is discarded so that
// neither the next request nor close() waits behind it. Any progress restarts
// the limit, so a slow line is never cut.
void write_request(int fd, uint8_t* header, std::vector<uint8_t>& payload, const std::string& path) {
    using Clock = std::chrono::steady_clock;
    const auto limit = detail::serial_timeout;
    iovec parts[2] = {{header, request_header_size}, {payload.data(), payload.size()}};
    iovec* next = parts;
    int count = payload.empty() ? 1 : 2;
    auto last_progress = Clock::now();
    while (count > 0) {
        const ssize_t n = ::writev(fd, next, count);
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            detail::throw_os_error("write failed", errno, path);
        if (n <= 0) {
            const auto left = limit - (Clock::now() - last_progress);
            if (left <= left.zero()) {
                flush(fd, TCOFLUSH);
                throw detail::CausedError("write failed", ETIMEDOUT, detail::stall_reason(), path);
            }
            pollfd p{fd, POLLOUT, 0};
            const int rc = ::poll(&p, 1, poll_ms(left));
            if (rc < 0 && errno != EINTR) detail::throw_os_error("write failed", errno, path);
            if (rc > 0 && !(p.revents & POLLOUT)) detail::throw_os_error("write failed", EIO, path);
            continue;
        }
        last_progress = Clock::now();
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

// Reads until at least `need` bytes are in `out`, taking whatever the port
// has up to `room` bytes per read, before the deadline, which is checked
// before every read. Returns the count read. `ready` says whether input may
// already be waiting; if not, the first step is to sleep in poll(). A port
// that has hung up and has nothing left to read fails at once instead of
// waking poll() again and again.
std::size_t read_at_least(int fd, uint8_t* out, std::size_t room, std::size_t need,
                          const detail::ResponseDeadline& deadline, bool ready) {
    std::size_t have = 0;
    bool hung_up = false;
    while (have < need) {
        const auto left = deadline.remaining();
        if (ready) {
            const ssize_t got = ::read(fd, out + have, room - have);
            if (got > 0) {
                have += static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fail("read failed");
            if (hung_up) fail("read failed");
            ready = false;
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, poll_ms(left));
        if (rc < 0 && errno != EINTR) fail("read failed");
        if (rc > 0) {
            ready = true;
            hung_up = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        }
    }
    return have;
}

}  // namespace

UARTInterface::UARTInterface(std::string port, int baud) {
    const std::string path = device_path(port);
    // A name with a zero byte would open a shorter, different path.
    if (path.find('\0') != std::string::npos) fail("couldn't open COM port");
    OpeningPort opening{::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
    if (opening.fd < 0) detail::throw_os_error("couldn't open COM port", errno, path);
    configure(opening, baud);
    handle_ = opening.release();
    path_ = path;
    owner_pid_ = ::getpid();
}

// Output still queued would make close() wait for the driver to send it to a
// device that may never take it (a UART's closing wait is often 30 s). The
// claim and the queues belong to the process that opened the port; a forked
// child only closes its copy of the descriptor.
UARTInterface::~UARTInterface() {
    if (owner_pid_ != ::getpid()) {
        ::close(handle_);
        return;
    }
    flush(handle_, TCOFLUSH);
    close_port(handle_, true);
}

Response UARTInterface::send_request(Request req) {
    std::lock_guard<std::mutex> lock(exchange_mutex);
    check_request(req, "request payload size too large");

    // Input still queued belongs to an earlier exchange: a late answer after a
    // time-out, or the payload of a refused response. Left there, it would be
    // read as the start of this response. Only a port that is gone (hung up)
    // refuses this, and then nothing can be sent either.
    if (!flush(handle_, TCIFLUSH)) fail("write failed");

    uint8_t header[request_header_size];
    encode_header(req.header, header);
    write_request(handle_, header, req.payload, path_);

    const detail::ResponseDeadline deadline;
    // Reads take whatever has arrived, up to the largest frame the device may
    // send, so header and payload usually come in with one read. Bytes past
    // the frame can only be a faulty device's; the flush above drops them.
    rx_.resize(response_header_size + resp_max_size);
    uint8_t* const rx = rx_.data();
    std::size_t have = read_at_least(handle_, rx, rx_.size(), response_header_size, deadline, false);
    Response resp;
    resp.header = check_response_header(rx);
    const std::size_t frame = response_header_size + resp.header.payload_len;
    if (have < frame)
        have += read_at_least(handle_, rx + have, rx_.size() - have, frame - have, deadline, true);
    resp.payload.assign(rx + response_header_size, rx + frame);
    return resp;
}

Device UARTInterface::get_device(std::string port, int baud) {
    return detail::device_with_limits(std::make_shared<UARTInterface>(std::move(port), baud));
}

}  // namespace vorn
