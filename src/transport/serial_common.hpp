// Parts of the serial transport that do not depend on the platform's serial
// layer: the response deadline; the factory's size-limit handshake comes from
// limits.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "limits.hpp"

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

}  // namespace vorn::detail
