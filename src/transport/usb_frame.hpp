// The check of one bulk IN transfer that should carry a whole response frame.
// Kept apart from the libusb calls so that it can be driven on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "vorn/protocol.hpp"

namespace vorn::detail {

// `in` holds the `got` bytes that the transfer moved; its first 4 bytes were
// zeroed before the transfer, so a transfer shorter than a header can never
// look valid (payload_len + 4 is at least 4). The count must be exactly the
// announced payload_len + 4; then `check_header` (the transport's header
// check) refuses a bad status or an oversized payload.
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
