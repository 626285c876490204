// Parts of the serial transport that do not depend on the platform's serial
// layer: the response deadline and the factory's size-limit handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "vorn/device.hpp"
#include "vorn/interface.hpp"

namespace vorn::detail {

// The whole response must be in within 2 s of the end of the request write,
// on the steady clock. The test is strict: exactly 2 s elapsed still allows a
// read.
class ResponseDeadline {
public:
    static constexpr std::chrono::nanoseconds limit{2'000'000'000};

    // Starts the clock; made right after the last request byte is written.
    ResponseDeadline() : start_(std::chrono::steady_clock::now()) {}

    // Time still left, or "UART timeout" once the deadline has passed. Called
    // before every read.
    std::chrono::nanoseconds remaining() const {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start_);
        if (elapsed > limit) throw std::runtime_error("UART timeout");
        return limit - elapsed;
    }

private:
    std::chrono::steady_clock::time_point start_;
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
