// Small helpers shared by the peripheral command sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "command.hpp"

namespace vorn::detail {

// A parameter as the unsigned bits that PayloadBuilder narrows further to the
// wire field's width: ints keep their two's complement, enumerations their
// value, lengths their low 32 bits.
template <typename T>
constexpr uint32_t bits(T v) {
    if constexpr (std::is_enum_v<T>)
        return static_cast<uint32_t>(static_cast<std::underlying_type_t<T>>(v));
    else
        return static_cast<uint32_t>(v);
}

// Setters and writes are acknowledged with an empty payload.
inline void expect_empty(const std::vector<uint8_t>& payload) { expect_length(payload, 0); }

// CAN and LIN frames have a data bound of their own, whatever the transport
// would carry.
inline void check_frame_data(std::size_t n, std::size_t limit) {
    if (n > limit) throw std::runtime_error("data too long");
}

// Text forms are composed apart from the caller's stream so that its flags
// stay as they are. Numbers come out as 0x-prefixed lower-case hex, zero as
// "0", bools as 0x1 and 0.
inline std::ostringstream text_stream() {
    std::ostringstream text;
    text << std::hex << std::showbase;
    return text;
}

// Writes data as "{0x1,0,0xab,}": every byte followed by a comma.
inline void write_data(std::ostream& text, const std::vector<uint8_t>& data) {
    text << '{';
    for (uint8_t b : data) text << static_cast<int>(b) << ',';
    text << '}';
}

}  // namespace vorn::detail

namespace vorn {
// The peripheral sources define Device methods and use these unqualified.
using detail::bits;
using detail::expect_empty;
using detail::expect_length;
using detail::PayloadBuilder;
using detail::throw_unexpected_length;
}  // namespace vorn
