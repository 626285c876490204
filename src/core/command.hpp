// Private helpers of the command pattern shared by every Device method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "vorn/protocol.hpp"

namespace vorn::detail {

// The METADATA kind's commands: the bridge's own facts, and echo.
enum MetadataFn : uint16_t { SERIAL = 0, NUM_INST = 1, ECHO = 2, REQ_MAX = 3, RESP_MAX = 4, CUSTOM = 5 };

// Builds a request payload field by field. Each field takes the low bits of
// its argument, little-endian.
class PayloadBuilder {
public:
    explicit PayloadBuilder(std::size_t reserve = 8) { bytes_.reserve(reserve); }

    PayloadBuilder& u8(uint32_t v) {
        bytes_.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    PayloadBuilder& flag(bool v) { return u8(v ? 1 : 0); }
    PayloadBuilder& u16(uint32_t v) {
        auto at = grow(2);
        put_le16(at, static_cast<uint16_t>(v));
        return *this;
    }
    PayloadBuilder& u32(uint32_t v) {
        auto at = grow(4);
        put_le32(at, v);
        return *this;
    }
    PayloadBuilder& bytes(const std::vector<uint8_t>& data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    uint8_t* grow(std::size_t n) {
        bytes_.resize(bytes_.size() + n);
        return bytes_.data() + bytes_.size() - n;
    }
    std::vector<uint8_t> bytes_;
};

[[noreturn]] inline void throw_unexpected_length() {
    throw std::runtime_error("unexpected payload length");
}

// The response length check of fixed-length commands.
inline void expect_length(const std::vector<uint8_t>& payload, std::size_t n) {
    if (payload.size() != n) throw_unexpected_length();
}

}  // namespace vorn::detail
