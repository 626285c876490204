// Request and response frames of the bridge protocol, and their byte encoding.
//
// Every exchange is one request frame (8-byte header + payload) answered by one
// response frame (4-byte header + payload). All multi-byte fields on the wire
// are little-endian; this header is the one place that encodes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

struct RequestHeader {
    uint16_t periph_id = 0;    // peripheral kind (InstID value, low 16 bits)
    uint16_t periph_idx = 0;   // instance of that kind, counted from 0
    uint16_t periph_fn = 0;    // command number within the kind
    uint16_t payload_len = 0;  // payload bytes that follow the header
};

struct ResponseHeader {
    int16_t retcode = 0;       // 0 = success; anything else is the device's error code
    uint16_t payload_len = 0;  // payload bytes that follow the header
};

struct Request {
    RequestHeader header;
    std::vector<uint8_t> payload;
};

struct Response {
    ResponseHeader header;
    std::vector<uint8_t> payload;
};

inline constexpr std::size_t request_header_size = 8;
inline constexpr std::size_t response_header_size = 4;

// Little-endian field access. Shifts rather than memcpy keep these independent
// of the host's byte order.
inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    put_le16(p, static_cast<uint16_t>(v));
    put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline uint16_t get_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(get_le16(p)) | (static_cast<uint32_t>(get_le16(p + 2)) << 16);
}

// Writes the 8 header bytes in wire order to out[0..7].
void encode_header(const RequestHeader& header, uint8_t* out);

// Writes the 4 header bytes in wire order to out[0..3] (the device's side,
// for a server or a simulated device).
void encode_header(const ResponseHeader& header, uint8_t* out);

// Reads a response header from its 4 wire bytes.
ResponseHeader decode_header(const uint8_t* in);

// Reads a request header from its 8 wire bytes (the device's side).
RequestHeader decode_request_header(const uint8_t* in);

}  // namespace vorn
