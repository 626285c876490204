// POSIX serial layer: the port is a tty in raw 8N1 with a non-blocking
// descriptor. While the device thinks, the exchange sleeps in poll() until
// input arrives or the response deadline runs out, so waiting burns no CPU.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors.hpp"
#include "serial_common.hpp"
#include "socket_link.hpp"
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
// A refusal found this way is EINVAL, as if the driver had said so.
bool settings_took(int fd, const LineSettings& want) {
    LineSettings got{};
    if (!get_line(fd, got)) return false;
    const auto asked = static_cast<double>(rate_of(want));
    const auto rate = static_cast<double>(rate_of(got));
    const bool took = got.c_iflag == want.c_iflag && got.c_oflag == want.c_oflag && got.c_lflag == want.c_lflag &&
                      (got.c_cflag & line_cflags) == raw_8n1 && got.c_cc[VMIN] == 0 && got.c_cc[VTIME] == 0 &&
                      rate >= asked * 0.97 && rate <= asked * 1.03;
    if (!took) errno = EINVAL;
    return took;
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

void configure(OpeningPort& port, int baud, const std::string& path) {
    const int fd = port.fd;
    const auto fail_os = [&](const char* message) { detail::throw_os_error(message, errno, path); };
    // Exclusive use. The lock refuses a second open by anyone, root included,
    // from this process or another; TIOCEXCL also keeps out unprivileged
    // programs that take no lock. A file that is no tty fails just below.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The lock's EWOULDBLOCK would read "Resource temporarily unavailable".
        if (errno == EWOULDBLOCK) errno = EBUSY;
        fail_os("couldn't open COM port");
    }
    if (::ioctl(fd, TIOCEXCL) == 0) {
        port.exclusive = true;
    } else if (errno != ENOTTY) {
        fail_os("couldn't open COM port");
    }

    LineSettings t{};
    if (!get_line(fd, t)) fail_os("couldn't get COM state");
    make_raw(t);
    if (baud <= 0) fail("couldn't set COM state");
    if (!set_rate(t, static_cast<speed_t>(baud)) || !put_line(fd, t) || !settings_took(fd, t))
        fail_os("couldn't set COM state");
    // DTR and RTS inactive. Ports without modem lines (a pty, some adapters)
    // refuse the call, which is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &lines);

    // Reads never wait: VMIN and VTIME are 0 above, and the descriptor stays
    // non-blocking.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail_os("couldn't set COM timeouts");

    if (!flush(fd, TCIOFLUSH)) fail_os("couldn't purge COM port");
}

int poll_ms(std::chrono::nanoseconds left) {
    return static_cast<int>(std::min<long long>(detail::wait_ms(left), std::numeric_limits<int>::max()));
}

}  // namespace

// The platform layer's duties (serial_common.hpp).
namespace detail::tty {

// Only a port that is gone (hung up) refuses this, and then nothing can be
// sent either.
void purge_input(const SerialPort& port) {
    if (!flush(port.handle, TCIFLUSH)) throw_os_error("write failed", errno, port.path);
}

void purge_output(const SerialPort& port) noexcept { flush(port.handle, TCOFLUSH); }

std::size_t write_some(const SerialPort& port, const uint8_t* data, std::size_t n, std::chrono::nanoseconds wait) {
    bool waited = false;
    while (true) {
        const ssize_t done = ::write(port.handle, data, n);
        if (done > 0) return static_cast<std::size_t>(done);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_os_error("write failed", errno, port.path);
        // A pty may free buffer space without waking the writer: one more try
        // after the wait counts what went out meanwhile.
        if (waited) return 0;
        pollfd p{port.handle, POLLOUT, 0};
        const int rc = ::poll(&p, 1, poll_ms(wait));
        if (rc < 0 && errno != EINTR) throw_os_error("write failed", errno, port.path);
        if (rc > 0 && !(p.revents & POLLOUT)) throw_os_error("write failed", EIO, port.path);
        waited = true;
    }
}

// A tty reports line errors with the data, if at all.
void clear_errors(const SerialPort&) {}

std::size_t read_some(const SerialPort& port, uint8_t* out, std::size_t, std::size_t room,
                      std::chrono::nanoseconds wait) {
    pollfd p{port.handle, POLLIN, 0};
    const int rc = ::poll(&p, 1, poll_ms(wait));
    if (rc < 0 && errno != EINTR) throw_os_error("read failed", errno, port.path);
    if (rc <= 0) return 0;
    const ssize_t got = ::read(port.handle, out, room);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        throw_os_error("read failed", errno, port.path);
    // Woken with nothing to read: a port that hung up fails at once instead of
    // waking poll() again and again until the deadline.
    if (got == 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        throw CausedError("read failed", EIO, "the port hung up", port.path);
    return 0;
}

}  // namespace detail::tty

const detail::SerialLayer detail::tty_layer{tty::purge_input, tty::purge_output, tty::write_some,
                                            tty::clear_errors, tty::read_some};

UARTInterface::UARTInterface(std::string port, int baud) {
    if (detail::is_socket_name(port)) {
        socket_ = detail::open_socket_link(port, baud);
        handle_ = -1;
        path_ = std::move(port);
        baud_ = baud;
        owner_pid_ = ::getpid();
        return;
    }
    const std::string path = device_path(port);
    // A name with a zero byte would open a shorter, different path.
    if (path.find('\0') != std::string::npos) fail("couldn't open COM port");
    OpeningPort opening{::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
    if (opening.fd < 0) detail::throw_os_error("couldn't open COM port", errno, path);
    configure(opening, baud, path);
    handle_ = opening.release();
    path_ = path;
    baud_ = baud;
    owner_pid_ = ::getpid();
}

// Output still queued would make close() wait for the driver to send it to a
// device that may never take it (a UART's closing wait is often 30 s). The
// claim and the queues belong to the process that opened the port; a forked
// child only closes its copy of the descriptor.
UARTInterface::~UARTInterface() {
    // A connection closes with its link, in a forked child too.
    if (socket_) return;
    if (owner_pid_ != ::getpid()) {
        ::close(handle_);
        return;
    }
    detail::tty::purge_output({handle_, path_, baud_, nullptr});
    close_port(handle_, true);
}

Device UARTInterface::get_device(std::string port, int baud) {
    return detail::device_with_limits(std::make_shared<UARTInterface>(std::move(port), baud));
}

}  // namespace vorn
