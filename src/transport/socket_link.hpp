// A bridge behind a TCP server (socket://HOST:PORT): one more platform layer
// below the serial exchange. socket_link.cpp holds what every system shares
// (the name, the busy refusal, the layer's duties); socket_posix.cpp and
// socket_win32.cpp provide the system calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vorn::detail {

// The port-name form that opens a socket instead of a serial port.
inline constexpr const char socket_scheme[] = "socket://";

inline bool is_socket_name(const std::string& port) { return port.rfind(socket_scheme, 0) == 0; }

// The retcode of the frame a server sends on accepting a client it has no
// room for; its payload says why. No bridge answers it to the first request
// of a link (a limits query), so it cannot be mistaken for one.
inline constexpr uint16_t busy_retcode = 0x8000;
// Longest refusal text a client takes; the server's are far shorter.
inline constexpr std::size_t busy_text_max = 256;

// The system's socket: a file descriptor or a Winsock SOCKET.
using SocketHandle = std::intptr_t;

// One open connection and what the client has learned of it.
struct SocketLink {
    SocketHandle handle;
    // The port name as given, for the cause of a failure.
    std::string name;
    // Until the first response header is in, input may be a refusal.
    bool answered = false;
    uint8_t first[4] = {};
    std::size_t first_have = 0;

    SocketLink(SocketHandle h, std::string n) : handle(h), name(std::move(n)) {}
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;
    ~SocketLink();
};

// Opens socket://HOST:PORT (HOST a name, an IPv4 address or a bracketed IPv6
// one) with TCP_NODELAY and keep-alive on. `baud` is checked as a port's
// would be and otherwise unused: the far side owns the line.
std::unique_ptr<SocketLink> open_socket_link(const std::string& port, int baud);

// What each system provides. Every call that fails throws CausedError with
// `message` and the socket error as the reason.
namespace sock {
// Connects to the first address of host:port that answers within `limit`.
SocketHandle connect(const std::string& host, const std::string& service, const std::string& name,
                     std::chrono::nanoseconds limit);
// TCP_NODELAY, and keep-alive that notices a dead peer within about 20 s
// even between exchanges, instead of the system's two hours.
void tune(SocketHandle h) noexcept;
void close(SocketHandle h) noexcept;
// Ends both directions: the peer sees the connection close.
void shutdown(SocketHandle h) noexcept;
// Sends some of the n bytes, waiting at most `wait` for room; 0 when none went.
std::size_t send_some(SocketHandle h, const uint8_t* data, std::size_t n, std::chrono::nanoseconds wait,
                      const std::string& name);
// Waits at most `wait` for input and takes up to `room` bytes; 0 when none
// came. A connection the peer closed throws `message` (ECONNRESET).
std::size_t recv_some(SocketHandle h, uint8_t* out, std::size_t room, std::chrono::nanoseconds wait,
                      const char* message, const std::string& name);
}  // namespace sock

}  // namespace vorn::detail
