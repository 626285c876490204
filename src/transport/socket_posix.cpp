// POSIX sockets for socket://HOST:PORT: a non-blocking TCP connection, waited
// on with poll() like the serial layer's tty.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "errors.hpp"
#include "posix_fd.hpp"
#include "serial_common.hpp"
#include "socket_link.hpp"

namespace vorn::detail::sock {

namespace {

using Clock = std::chrono::steady_clock;

// A handle on this system holds a plain file descriptor, so converting it back is a cast.
int fd_of(SocketHandle h) { return static_cast<int>(h); }

// One address within the time left: 0 on success, else the errno.
int try_connect(const addrinfo& ai, std::chrono::nanoseconds left, int& out) {
    const int fd = posix::socket_cloexec(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (fd < 0) return errno;
    // Non-blocking, so connect() returns at once with EINPROGRESS and poll() bounds the wait to
    // `left`; the flag stays set, which is why send_some and recv_some handle EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        err = errno;
        // Once the socket turns writable, SO_ERROR holds the connection's outcome, 0 when it
        // succeeded; a poll() cut short by a signal leaves this address failed with EINTR.
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int rc = ::poll(&p, 1, poll_ms(left));
            socklen_t len = sizeof err;
            if (rc == 0) {
                err = ETIMEDOUT;
            } else if (rc < 0) {
                err = errno;
            } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = errno;
            }
        }
    }
    // Every failure closes its own descriptor and leaves `out` untouched, so the caller can move
    // on to the next address.
    if (err != 0) {
        ::close(fd);
        return err;
    }
    tune(fd);
    out = fd;
    return 0;
}

}  // namespace

void tune(SocketHandle h) noexcept {
    const int fd = fd_of(h);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
    // Probing starts after 10 idle seconds and gives up after 2 unanswered probes 5 s apart: 10 +
    // 2 × 5 = 20 s.
    const int idle = 10, interval = 5, count = 2;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#elif defined(TCP_KEEPALIVE)
    // Here only the idle time can be set; the probe interval and count stay as the system has
    // them.
    const int idle = 10;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#if defined(SO_NOSIGPIPE)
    // Where send() takes no MSG_NOSIGNAL, a closed peer must not kill the process.
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

SocketHandle connect(const std::string& host, const std::string& service, const std::string& name,
                     std::chrono::nanoseconds limit) {
    addrinfo hints{};
    // AF_UNSPEC returns both IPv4 and IPv6 addresses; AI_NUMERICSERV skips any service lookup,
    // since the port was already checked to be digits.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // Only EAI_SYSTEM leaves its reason in errno; any other resolver failure is reported as
        // EHOSTUNREACH, with the resolver's own text.
        const int err = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        throw CausedError("couldn't open COM port", err,
                          rc == EAI_SYSTEM ? std::string(std::strerror(err)) : std::string(::gai_strerror(rc)), name);
    }
    // All addresses share one deadline. With a 3 s limit, a first address refused after 0.1 s
    // leaves the next one 2.9 s.
    const auto until = Clock::now() + limit;
    int err = EHOSTUNREACH;
    int fd = -1;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        err = try_connect(*ai, until - Clock::now(), fd);
        // The loop stops at the first success or once the deadline has passed; `err` then holds
        // the last address's error.
        if (err == 0 || Clock::now() >= until) break;
    }
    ::freeaddrinfo(found);
    if (err != 0) throw_os_error("couldn't open COM port", err, name);
    return fd;
}

void close(SocketHandle h) noexcept { ::close(fd_of(h)); }

void shutdown(SocketHandle h) noexcept { ::shutdown(fd_of(h), SHUT_RDWR); }

std::size_t send_some(SocketHandle h, const uint8_t* data, std::size_t n, std::chrono::nanoseconds wait,
                      const std::string& name) {
    // send() is tried again at most once after a wait, whether poll() found room or timed out. A
    // send() cut short by a signal is retried without using up that wait.
    bool waited = false;
    while (true) {
        const ssize_t done = ::send(fd_of(h), data, n, posix::send_nosignal);
        if (done > 0) return static_cast<std::size_t>(done);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_os_error("write failed", errno, name);
        if (waited) return 0;
        pollfd p{fd_of(h), POLLOUT, 0};
        if (::poll(&p, 1, poll_ms(wait)) < 0 && errno != EINTR) throw_os_error("write failed", errno, name);
        waited = true;
    }
}

std::size_t recv_some(SocketHandle h, uint8_t* out, std::size_t room, std::chrono::nanoseconds wait,
                      const char* message, const std::string& name) {
    pollfd p{fd_of(h), POLLIN, 0};
    const int rc = ::poll(&p, 1, poll_ms(wait));
    if (rc < 0 && errno != EINTR) throw_os_error(message, errno, name);
    // A time-out or a signal during the wait both count as no input.
    if (rc <= 0) return 0;
    const ssize_t got = ::recv(fd_of(h), out, room, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got < 0) throw_os_error(message, errno, name);
    // recv() returning 0 means the peer closed the connection in order.
    throw CausedError(message, ECONNRESET, "the server closed the connection", name);
}

}  // namespace vorn::detail::sock
