/*
 * Converts request and response headers to and from little-endian wire bytes: four 16-bit fields
 * (8 bytes) per request, two (4 bytes) per response.
 */
#include "vorn/protocol.hpp"

namespace vorn {

void encode_header(const RequestHeader& header, uint8_t* out) {
    put_le16(out, header.periph_id);
    put_le16(out + 2, header.periph_idx);
    put_le16(out + 4, header.periph_fn);
    put_le16(out + 6, header.payload_len);
}

void encode_header(const ResponseHeader& header, uint8_t* out) {
    put_le16(out, static_cast<uint16_t>(header.retcode));
    put_le16(out + 2, header.payload_len);
}

ResponseHeader decode_header(const uint8_t* in) {
    ResponseHeader h;
    // Casting back to int16_t restores negative statuses, e.g. bytes FF FF give -1.
    h.retcode = static_cast<int16_t>(get_le16(in));
    h.payload_len = get_le16(in + 2);
    return h;
}

RequestHeader decode_request_header(const uint8_t* in) {
    return {get_le16(in), get_le16(in + 2), get_le16(in + 4), get_le16(in + 6)};
}

}  // namespace vorn
