// Winsock for socket://HOST:PORT: a non-blocking TCP connection, waited on
// with select(), which takes one socket of any value (it is no bit mask on
// Windows).
// Lean <windows.h> first (it leaves out the old winsock.h), then Winsock 2.
#include "win32_text.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "errors.hpp"
#include "socket_link.hpp"

namespace vorn::detail::sock {

namespace {

using Clock = std::chrono::steady_clock;

// Python picks the OSError subclass from the errno.
int errno_of(int code) {
    // Folds Winsock codes into the few errno values the caller's errors carry: WSAECONNABORTED and
    // WSAENETRESET both become ECONNRESET, and any code not listed becomes EIO.
    switch (code) {
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
        return ECONNRESET;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        return EHOSTUNREACH;
    case WSAEACCES:
        return EACCES;
    case WSAENOBUFS:
        return ENOMEM;
    default:
        return EIO;
    }
}

[[noreturn]] void fail_code(const char* message, int code, const std::string& name) {
    throw CausedError(message, errno_of(code), system_text(static_cast<DWORD>(code)), name);
}

// WSAGetLastError is per thread and later Winsock calls overwrite it, so it is read here, straight
// after the failing call.
[[noreturn]] void fail_wsa(const char* message, const std::string& name) { fail_code(message, WSAGetLastError(), name); }

SOCKET sock_of(SocketHandle h) { return static_cast<SOCKET>(h); }

timeval timeval_of(std::chrono::nanoseconds left) {
    // Rounds up to whole microseconds so a short positive wait never becomes a zero poll: 1500 ns
    // gives (1500 + 999) / 1000 = 2 µs. A wait that is already over gives 0, a pure poll.
    const long long us = left <= left.zero() ? 0 : (left.count() + 999) / 1000;
    timeval tv{};
    // Seconds are capped at 1,000,000 so that a huge limit still fits the timeval's long.
    tv.tv_sec = static_cast<long>(std::min<long long>(us / 1'000'000, 1'000'000));
    tv.tv_usec = static_cast<long>(us % 1'000'000);
    return tv;
}

// Waits for one socket: > 0 ready, 0 time up, SOCKET_ERROR on failure.
int wait_for(SOCKET s, bool write, std::chrono::nanoseconds left) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // The socket also goes in the exception set, because Winsock reports a failed non-blocking
    // connect there and not in the write set. The wait therefore ends on failure as well as on
    // readiness.
    FD_SET(s, &failed);
    timeval tv = timeval_of(left);
    return ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
}

// Winsock is started once per process and left running: a Device may live
// until the process ends.
void start_winsock(const std::string& name) {
    static std::once_flag once;
    static int started = 0;
    std::call_once(once, [] {
        WSADATA data;
        // The startup result is kept, so every later call fails the same way if startup failed,
        // not only the first.
        started = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (started != 0) fail_code("couldn't open COM port", started, name);
}

}  // namespace

void tune(SocketHandle h) noexcept {
    const SOCKET s = sock_of(h);
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Keep-alive is turned on, with the first probe after 10 s idle and then one every 5 s.
    tcp_keepalive ka{1, 10'000, 5'000};
    DWORD unused = 0;
    // If the per-socket timings are refused, plain SO_KEEPALIVE with the system's timings is set
    // instead. The results are ignored, since this function is noexcept.
    if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &unused, nullptr, nullptr) != 0)
        ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
}

namespace {

// One address within the time left: 0 on success, else the Winsock error.
int try_connect(const addrinfo& ai, std::chrono::nanoseconds left, SOCKET& out) {
    SOCKET s = ::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    u_long nonblocking = 1;
    int err = 0;
    // FIONBIO's unsigned value does not fit ioctlsocket's long.
    if (ioctlsocket(s, static_cast<long>(static_cast<int>(FIONBIO)), &nonblocking) != 0) {
        err = WSAGetLastError();
    } else if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
        err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            // The connect is in progress, so this waits for the socket to become writable or
            // failed. SO_ERROR then tells which, with 0 meaning connected.
            const int rc = wait_for(s, true, left);
            int so_error = 0;
            int len = sizeof so_error;
            if (rc == 0) {
                err = WSAETIMEDOUT;
            } else if (rc == SOCKET_ERROR) {
                err = WSAGetLastError();
            } else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
                err = WSAGetLastError();
            } else {
                err = so_error;
            }
        }
    }
    // Any failure closes this socket. Only a connected, tuned socket is handed out in `out`.
    if (err != 0) {
        ::closesocket(s);
        return err;
    }
    tune(static_cast<SocketHandle>(s));
    out = s;
    return 0;
}

}  // namespace

SocketHandle connect(const std::string& host, const std::string& service, const std::string& name,
                     std::chrono::nanoseconds limit) {
    start_winsock(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The service must be a numeric port, so no service-name lookup happens.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // On Windows, getaddrinfo's nonzero result is itself a Winsock error code, so it goes to
    // fail_code like the other errors.
    if (rc != 0) fail_code("couldn't open COM port", rc, name);
    const auto until = Clock::now() + limit;
    // With an empty address list, the error reported is host unreachable.
    int err = WSAEHOSTUNREACH;
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // All addresses share one deadline, and each gets only the time that remains. The loop
        // stops at the first success or once the time is gone, so later addresses may go untried.
        err = try_connect(*ai, until - Clock::now(), s);
        if (err == 0 || Clock::now() >= until) break;
    }
    ::freeaddrinfo(found);
    // Only the error of the last address tried is reported.
    if (err != 0) fail_code("couldn't open COM port", err, name);
    return static_cast<SocketHandle>(s);
}

void close(SocketHandle h) noexcept { ::closesocket(sock_of(h)); }

void shutdown(SocketHandle h) noexcept { ::shutdown(sock_of(h), SD_BOTH); }

std::size_t send_some(SocketHandle h, const uint8_t* data, std::size_t n, std::chrono::nanoseconds wait,
                      const std::string& name) {
    // The size is capped at 2^30 bytes so the count fits send's int. The return value tells the
    // caller how much is left to send in later calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    bool waited = false;
    while (true) {
        const int done = ::send(sock_of(h), reinterpret_cast<const char*>(data), chunk, 0);
        if (done > 0) return static_cast<std::size_t>(done);
        if (done == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) fail_wsa("write failed", name);
        // There is at most one wait. If the socket still cannot take data after it, 0 tells the
        // caller nothing was sent within `wait`.
        if (waited) return 0;
        if (wait_for(sock_of(h), true, wait) == SOCKET_ERROR) fail_wsa("write failed", name);
        waited = true;
    }
}

std::size_t recv_some(SocketHandle h, uint8_t* out, std::size_t room, std::chrono::nanoseconds wait,
                      const char* message, const std::string& name) {
    const int rc = wait_for(sock_of(h), false, wait);
    if (rc == SOCKET_ERROR) fail_wsa(message, name);
    if (rc == 0) return 0;
    const int chunk = static_cast<int>(std::min<std::size_t>(room, 1 << 30));
    const int got = ::recv(sock_of(h), reinterpret_cast<char*>(out), chunk, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == SOCKET_ERROR) {
        // A socket reported ready that still has nothing to read counts as time up.
        if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
        fail_wsa(message, name);
    }
    // recv returning 0 means the peer closed the connection in an orderly way. It is reported as
    // ECONNRESET, like a reset.
    throw CausedError(message, ECONNRESET, "the server closed the connection", name);
}

}  // namespace vorn::detail::sock
