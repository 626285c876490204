// USB transport internals that its tests and fuzzer drive without libusb.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "vorn/protocol.hpp"

namespace vorn::detail {

// Time limit of each bulk transfer. Only tests change it, so that their
// time-out cases take milliseconds instead of seconds.
inline std::chrono::milliseconds usb_timeout{3000};

// Checks one IN transfer of `got` bytes that must hold exactly one response.
// The caller zeroes the header before the transfer, so a transfer shorter
// than a header announces no payload and fails the length check.
template <typename CheckHeader>
Response usb_response(const uint8_t* in, std::size_t got, CheckHeader&& check_header) {
    const std::size_t payload_len = get_le16(in + 2);
    if (got != payload_len + response_header_size) throw std::runtime_error("wrong USB transfer response length");
    Response resp;
    resp.header = check_header(in);
    const uint8_t* payload = in + response_header_size;
    resp.payload.assign(payload, payload + payload_len);
    return resp;
}

}  // namespace vorn::detail
