/*
 * Checks outgoing requests and incoming response headers against the transport's stored size
 * limits, throwing std::runtime_error on any mismatch.
 */
#include <stdexcept>
#include <string>

#include "vorn/interface.hpp"

namespace vorn {

void Interface::check_request(const Request& req, const char* message) const {
    const std::size_t len = req.header.payload_len;
    // The caller's message is thrown when the header length exceeds req_max_size or disagrees with
    // the payload's actual size.
    if (len > req_max_size || len != req.payload.size()) throw std::runtime_error(message);
}

ResponseHeader Interface::check_response_header(const uint8_t* bytes) const {
    const ResponseHeader h = decode_header(bytes);
    if (h.retcode != 0 || h.payload_len > resp_max_size) {
        // The signed 16-bit status, widened, in plain decimal.
        throw std::runtime_error("bad response " + std::to_string(static_cast<int32_t>(h.retcode)));
    }
    return h;
}

}  // namespace vorn
