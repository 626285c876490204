// A transport for tests: records the exact wire bytes of every request and
// answers with queued response frames.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn/device.hpp"
#include "vorn/interface.hpp"

namespace vorn::test {

using Bytes = std::vector<uint8_t>;

// The message of the runtime error that f() throws, or "" when it throws none.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The wire bytes of a request frame.
inline Bytes request_frame(uint16_t id, uint16_t idx, uint16_t fn, const Bytes& payload) {
    Bytes out(request_header_size);
    encode_header({id, idx, fn, static_cast<uint16_t>(payload.size())}, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The wire bytes of a response frame; payload_len is the payload's size
// unless given.
inline Bytes response_frame(const Bytes& payload, int16_t retcode = 0, int payload_len = -1) {
    Bytes out(response_header_size);
    put_le16(out.data(), static_cast<uint16_t>(retcode));
    put_le16(out.data() + 2, payload_len < 0 ? static_cast<uint16_t>(payload.size()) : static_cast<uint16_t>(payload_len));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

class ScriptedInterface final : public Interface {
public:
    std::vector<Bytes> sent;      // every request frame that reached the wire
    std::deque<Bytes> responses;  // response frames, answered in order

    void answer(const Bytes& payload, int16_t retcode = 0) {
        responses.push_back(response_frame(payload, retcode));
    }

    Response send_request(Request req) override {
        std::lock_guard<std::mutex> lock(exchange_mutex);
        check_request(req, "request payload size too large");
        Bytes frame(request_header_size);
        encode_header(req.header, frame.data());
        frame.insert(frame.end(), req.payload.begin(), req.payload.end());
        sent.push_back(std::move(frame));
        if (responses.empty()) throw std::runtime_error("no scripted response");
        Bytes raw = std::move(responses.front());
        responses.pop_front();
        if (raw.size() < response_header_size) throw std::runtime_error("short scripted response");
        Response resp;
        resp.header = check_response_header(raw.data());
        resp.payload.assign(raw.begin() + response_header_size, raw.end());
        if (resp.payload.size() != resp.header.payload_len)
            throw std::runtime_error("scripted response length mismatch");
        return resp;
    }
};

// A Device over a fresh ScriptedInterface, with the interface kept at hand.
struct ScriptedDevice {
    std::shared_ptr<ScriptedInterface> iface = std::make_shared<ScriptedInterface>();
    Device dev{iface};
};

}  // namespace vorn::test
