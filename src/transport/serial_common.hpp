// Parts of the serial transport that do not depend on the platform's serial
// layer: the response deadline and the factory's size-limit handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "vorn/device.hpp"
#include "vorn/interface.hpp"

namespace vorn::detail {

// The serial transport's one time limit: for the whole response after the
// request went out, and for a write that makes no progress. Users always get
// 2 s; tests shorten it so that time-out cases run in milliseconds.
inline std::chrono::nanoseconds serial_timeout = std::chrono::seconds(2);

// The cause of a stalled write, with the limit it ran out.
inline std::string stall_reason() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(serial_timeout).count();
    return "the port took no output for " + std::to_string(ms) + " ms";
}

// The response deadline on the steady clock, started right after the last
// request byte went out. Strict: exactly the limit elapsed still allows a read.
class ResponseDeadline {
public:
    ResponseDeadline() : start_(std::chrono::steady_clock::now()), limit_(serial_timeout) {}

    // Time still left; throws "UART timeout" once the deadline has passed.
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

// Smallest request and response limit a usable device may report.
inline constexpr std::size_t min_packet_size = 128;

// Asks the device on a freshly opened transport for its limits and stores them
// there. The first query runs with both limits at their starting 128. A limit
// below 128 is refused; the Device is then dropped on the way out, which
// closes the transport.
inline Device device_with_limits(std::shared_ptr<Interface> iface) {
    Interface& transport = *iface;
    Device dev(std::move(iface));
    transport.req_max_size = dev.req_max_size();
    if (transport.req_max_size < min_packet_size) throw std::runtime_error("maximum packet size too small");
    transport.resp_max_size = dev.resp_max_size();
    if (transport.resp_max_size < min_packet_size) throw std::runtime_error("maximum packet size too small");
    return dev;
}

}  // namespace vorn::detail
