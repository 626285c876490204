// The serial transport's shared half: its time limit, and what each platform
// layer (serial_posix.cpp, serial_win32.cpp, and the socket layer of
// socket_link.cpp) provides to the one exchange in serial_exchange.cpp.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors.hpp"
#include "limits.hpp"
#include "vorn/interface.hpp"

namespace vorn::detail {

// The one time limit: for the whole response after the request went out, and
// for a write (or a driver's output queue) that makes no progress. Users
// always get 2 s; tests shorten it so that time-out cases take milliseconds.
inline std::chrono::nanoseconds serial_timeout = std::chrono::seconds(2);

// Whole milliseconds for the system's wait, rounded up so that a timed-out
// wait always reaches the deadline.
inline long long wait_ms(std::chrono::nanoseconds left) { return (left.count() + 999'999) / 1'000'000; }

// The same for poll(), whose int would overflow and whose negative waits
// forever: a deadline already passed polls once.
inline int poll_ms(std::chrono::nanoseconds left) {
    if (left <= left.zero()) return 0;
    return static_cast<int>(std::min<long long>(wait_ms(left), std::numeric_limits<int>::max()));
}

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
    // Drops input still queued, before every request and after a resync's
    // echo has been answered: whatever may be stale there, without waiting.
    // Only a port that is gone refuses ("write failed").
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
    // Bytes the driver still holds for the line after a write; 0 when it
    // cannot tell.
    std::size_t (*output_queued)(const SerialPort& port);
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
inline std::size_t output_queued(const SerialPort& port) { return layer_of(port).output_queued(port); }
inline std::size_t read_some(const SerialPort& port, uint8_t* out, std::size_t want, std::size_t room,
                             std::chrono::nanoseconds wait) {
    return layer_of(port).read_some(port, out, want, room, wait);
}

// A port whose output made no progress for the whole limit is stuck: what it
// still holds is dropped, so that neither the next request nor closing waits
// behind it. `what` says which output stalled.
[[noreturn]] inline void fail_stalled_output(const SerialPort& port, std::chrono::nanoseconds limit,
                                             const char* what) {
    purge_output(port);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    throw CausedError("write failed", ETIMEDOUT, std::string(what) + " for " + std::to_string(ms) + " ms", port.path);
}

// The answer's deadline: the whole limit from the moment the request has left
// the port, as Win32 writes return once their bytes are on the line. At a low
// rate a large request is seconds on the wire (512 bytes at 1200 baud take
// 4.3 s). While the driver still sends it, input is read as it comes, and
// only a queue that stops shrinking for the limit fails ("write failed").
// Strict: exactly the limit elapsed still allows a read.
class ResponseDeadline {
public:
    explicit ResponseDeadline(const SerialPort& port)
        : port_(port), limit_(serial_timeout), start_(Clock::now()), queued_(output_queued(port)) {}

    // How long the next wait may be. Throws "UART timeout" once the deadline
    // has passed.
    std::chrono::nanoseconds remaining() {
        const auto now = Clock::now();
        if (queued_ > 0) return sending(now);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
        if (elapsed > limit_) throw std::runtime_error("UART timeout");
        return limit_ - elapsed;
    }

private:
    using Clock = std::chrono::steady_clock;

    // start_ is the last time the queue was seen to shrink, until it is empty.
    std::chrono::nanoseconds sending(Clock::time_point now) {
        const std::size_t queued = output_queued(port_);
        if (queued == 0 || queued < queued_) {
            queued_ = queued;
            start_ = now;
            if (queued == 0) return limit_;
        } else if (now - start_ > limit_) {
            fail_stalled_output(port_, limit_, "the port sent none of its queued output");
        }
        // Look again when the queue should be empty at 10 bits a byte, or
        // when the limit would run out.
        const auto line = std::chrono::nanoseconds(static_cast<long long>(
            static_cast<double>(queued_) * 1e10 / std::max(port_.baud, 1)));
        const auto left = limit_ - std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
        return std::clamp(line, std::chrono::nanoseconds(std::chrono::milliseconds(1)),
                          std::max(left, std::chrono::nanoseconds(std::chrono::milliseconds(1))));
    }

    const SerialPort& port_;
    std::chrono::nanoseconds limit_;
    Clock::time_point start_;
    std::size_t queued_;
};

}  // namespace vorn::detail
