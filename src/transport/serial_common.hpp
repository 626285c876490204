// The serial transport's shared half: its time limit, and what each platform
// layer (serial_posix.cpp, serial_win32.cpp, and the socket layer of
// socket_link.cpp) provides to the one exchange in serial_exchange.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "limits.hpp"
#include "vorn/interface.hpp"

namespace vorn::detail {

// The one time limit: for the whole response after the request went out, and
// for a write that makes no progress. Users always get 2 s; tests shorten it
// so that time-out cases take milliseconds.
inline std::chrono::nanoseconds serial_timeout = std::chrono::seconds(2);

// Strict: exactly the limit elapsed still allows a read.
class ResponseDeadline {
public:
    ResponseDeadline() : start_(std::chrono::steady_clock::now()), limit_(serial_timeout) {}

    // Throws "UART timeout" once the deadline has passed.
    std::chrono::nanoseconds remaining() const {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start_);
        if (elapsed > limit_) throw std::runtime_error("UART timeout");
        return limit_ - elapsed;
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::nanoseconds limit_;
};

// Whole milliseconds for the system's wait, rounded up so that a timed-out
// wait always reaches the deadline.
inline long long wait_ms(std::chrono::nanoseconds left) { return (left.count() + 999'999) / 1'000'000; }

struct SocketLink;

// The open port as the platform layer sees it. Every operation below throws
// its fixed message with the system's reason and the path as the cause.
struct SerialPort {
    UARTInterface::native_handle_type handle;
    const std::string& path;
    int baud;
    // Set for socket://HOST:PORT, whose layer is the socket's, not the tty's.
    SocketLink* socket;
};

// What a platform layer provides to the exchange. Every call throws its fixed
// message with the system's reason as the cause.
struct SerialLayer {
    // Drops input still queued; only a port that is gone refuses ("write
    // failed").
    void (*purge_input)(const SerialPort& port);
    // Drops output not yet sent, so that neither the next request nor closing
    // waits behind it. Best effort: it runs on failure paths.
    void (*purge_output)(const SerialPort& port) noexcept;
    // Writes some of the n bytes, waiting at most `wait` for the port to take
    // any. Returns how many it took, 0 when none ("write failed" on errors).
    std::size_t (*write_some)(const SerialPort& port, const uint8_t* data, std::size_t n,
                              std::chrono::nanoseconds wait);
    // Clears the port's error state once the request is out ("failed to
    // clear error?").
    void (*clear_errors)(const SerialPort& port);
    // Waits at most `wait` for input, then reads what has come: at most
    // `room` bytes, and no more than `want` where the system waits for all it
    // asks for. Returns the count, 0 when nothing came ("read failed" on
    // errors).
    std::size_t (*read_some)(const SerialPort& port, uint8_t* out, std::size_t want, std::size_t room,
                             std::chrono::nanoseconds wait);
};

// The system's serial layer (serial_posix.cpp, serial_win32.cpp) and the
// socket layer (socket_link.cpp).
extern const SerialLayer tty_layer;
extern const SerialLayer socket_layer;

inline const SerialLayer& layer_of(const SerialPort& port) { return port.socket ? socket_layer : tty_layer; }

// What the exchange calls: the port's own layer.
inline void purge_input(const SerialPort& port) { layer_of(port).purge_input(port); }
inline void purge_output(const SerialPort& port) noexcept { layer_of(port).purge_output(port); }
inline std::size_t write_some(const SerialPort& port, const uint8_t* data, std::size_t n,
                              std::chrono::nanoseconds wait) {
    return layer_of(port).write_some(port, data, n, wait);
}
inline void clear_errors(const SerialPort& port) { layer_of(port).clear_errors(port); }
inline std::size_t read_some(const SerialPort& port, uint8_t* out, std::size_t want, std::size_t room,
                             std::chrono::nanoseconds wait) {
    return layer_of(port).read_some(port, out, want, room, wait);
}

}  // namespace vorn::detail
