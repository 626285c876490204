// The CAN commands (periph_id 1), the CANMessage constructors and its text form.
#include <ostream>
#include <stdexcept>
#include <utility>

#include "periph.hpp"
#include "vorn/device.hpp"
#include "vorn/protocol.hpp"

namespace vorn {

namespace {
enum CanFn : uint16_t {
    SET_FILTER = 0, SET_RATE = 1, SET_MODE = 2, STATE = 3, WRITE = 4, READ = 5
};

// The largest data field of a CAN FD frame; the protocol carries no more.
constexpr std::size_t max_data = 64;
// Bytes ahead of the data: id, ext, fd, brs, rtr and the data length; a
// received frame is further headed by the 16-bit result.
constexpr std::size_t write_head = 9;
constexpr std::size_t read_head = 11;

// An identifier with any bit set above the 11 standard ones is extended.
bool is_extended(int id) { return static_cast<uint32_t>(id) > 0x7FF; }

std::size_t remote_length(int req_len) {
    // A negative length cannot size the data; the message is fixed so that
    // callers see the same text on every platform.
    if (req_len < 0) throw std::length_error("vector too long");
    return static_cast<std::size_t>(req_len);
}
}  // namespace

CANMessage::CANMessage() : id(0), ext(false), fd(false), brs(false), rtr(false) {}

CANMessage::CANMessage(int frame_id, int req_len, bool is_fd, bool with_brs)
    : id(frame_id), ext(is_extended(frame_id)), fd(is_fd), brs(with_brs), rtr(true),
      data(remote_length(req_len)) {}

CANMessage::CANMessage(int frame_id, std::vector<uint8_t> bytes, bool is_fd, bool with_brs)
    : id(frame_id), ext(is_extended(frame_id)), fd(is_fd), brs(with_brs), rtr(false),
      data(std::move(bytes)) {}

void Device::can_set_filter(int id, int id_mask, int idx) const {
    expect_empty(exchange(InstID::CAN, idx, SET_FILTER,
                          PayloadBuilder().u32(bits(id)).u32(bits(id_mask)).take()));
}

void Device::can_set_rate(int bitrate, int bitrate_data, int idx) const {
    expect_empty(exchange(InstID::CAN, idx, SET_RATE,
                          PayloadBuilder().u32(bits(bitrate)).u32(bits(bitrate_data)).take()));
}

void Device::can_set_mode(CANMode mode, int idx) const {
    expect_empty(exchange(InstID::CAN, idx, SET_MODE, PayloadBuilder().u8(bits(mode)).take()));
}

CANState Device::can_state(int idx) const {
    auto p = exchange(InstID::CAN, idx, STATE, {});
    expect_length(p, 3);
    return CANState{p[0], p[1], p[2]};
}

void Device::can_write(CANMessage msg, int idx) const {
    const std::size_t n = msg.data.size();
    detail::check_frame_data(n, max_data);
    PayloadBuilder payload(write_head + n);
    payload.u32(bits(msg.id)).flag(msg.ext).flag(msg.fd).flag(msg.brs).flag(msg.rtr).u8(bits(n));
    // A remote frame announces the requested length but carries no data.
    if (!msg.rtr) payload.bytes(msg.data);
    expect_empty(exchange(InstID::CAN, idx, WRITE, payload.take()));
}

int Device::can_read(CANMessage& msg, int idx) const {
    auto p = exchange(InstID::CAN, idx, READ, {});
    if (p.empty()) return -1;  // nothing was waiting
    if (p.size() < read_head) throw_unexpected_length();
    const bool remote = p[9] != 0;
    const std::size_t n = p[10];
    if (p.size() != read_head + (remote ? 0 : n) || n > max_data) throw_unexpected_length();

    // Decoded aside and moved in last, so msg changes only with a whole frame.
    CANMessage frame;
    frame.id = static_cast<int32_t>(get_le32(&p[2]));
    frame.ext = p[6] != 0;
    frame.fd = p[7] != 0;
    frame.brs = p[8] != 0;
    frame.rtr = remote;
    if (remote)
        frame.data.assign(n, 0);  // the requested length, never carried
    else
        frame.data.assign(p.begin() + read_head, p.end());
    msg = std::move(frame);
    return get_le16(p.data());
}

std::ostream& operator<<(std::ostream& os, const CANMessage& msg) {
    auto text = detail::text_stream();
    text << "CANMessage(id=" << msg.id << ",ext=" << msg.ext << ",fd=" << msg.fd
         << ",brs=" << msg.brs << ",rtr=" << msg.rtr;
    if (msg.rtr) {
        text << ",data.size()=" << static_cast<uint64_t>(msg.data.size());
    } else {
        text << ",data=";
        detail::write_data(text, msg.data);
    }
    text << ')';
    return os << text.str();
}

}  // namespace vorn
