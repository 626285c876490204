#include "vorn/protocol.hpp"

namespace vorn {

void encode_header(const RequestHeader& header, uint8_t* out) {
    put_le16(out, header.periph_id);
    put_le16(out + 2, header.periph_idx);
    put_le16(out + 4, header.periph_fn);
    put_le16(out + 6, header.payload_len);
}

ResponseHeader decode_header(const uint8_t* in) {
    ResponseHeader h;
    h.retcode = static_cast<int16_t>(get_le16(in));
    h.payload_len = get_le16(in + 2);
    return h;
}

}  // namespace vorn
