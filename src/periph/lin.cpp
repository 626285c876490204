// The LIN commands (periph_id 9) and the text forms of LINStatus and LINMessage.
#include <ostream>
#include <utility>

#include "periph.hpp"
#include "vorn/device.hpp"
#include "vorn/protocol.hpp"

namespace vorn {

namespace {
enum LinFn : uint16_t {
    SET_MODE = 0, SET_RATE = 1, SET_FILTER = 2, MODE = 3, STATUS = 4, WRITE = 5, READ = 6
};

// A LIN frame carries at most 8 data bytes.
constexpr std::size_t max_data = 8;
// Bytes ahead of the data: id and checksum type; a received frame is further
// headed by the 16-bit result.
constexpr std::size_t write_head = 2;
constexpr std::size_t read_head = 4;

const char* checksum_word(LINChecksum type) {
    switch (type) {
        case LINChecksum::CLASSIC: return "classic";
        case LINChecksum::ENHANCED: return "enhanced";
        case LINChecksum::AUTO: return "auto";
    }
    return "unknown";  // a value the device sent that has no enumerator
}
}  // namespace

LINMessage::LINMessage() : id(0), type(LINChecksum::CLASSIC) {}

LINMessage::LINMessage(int frame_id, std::vector<uint8_t> bytes, LINChecksum checksum)
    : id(frame_id), type(checksum), data(std::move(bytes)) {}

void Device::lin_set_mode(LINMode mode, int idx) const {
    expect_empty(exchange(InstID::LIN, idx, SET_MODE, PayloadBuilder().u8(bits(mode)).take()));
}

void Device::lin_set_rate(int bitrate, int idx) const {
    expect_empty(exchange(InstID::LIN, idx, SET_RATE, PayloadBuilder().u32(bits(bitrate)).take()));
}

void Device::lin_set_filter(int id, int len, LINChecksum type, int idx) const {
    // The device takes the type ahead of the length.
    expect_empty(exchange(InstID::LIN, idx, SET_FILTER,
                          PayloadBuilder().u8(bits(id)).u8(bits(type)).u8(bits(len)).take()));
}

LINMode Device::lin_mode(int idx) const {
    auto p = exchange(InstID::LIN, idx, MODE, {});
    expect_length(p, 1);
    return static_cast<LINMode>(p[0]);
}

LINStatus Device::lin_status(int idx) const {
    auto p = exchange(InstID::LIN, idx, STATUS, {});
    expect_length(p, 3);
    return LINStatus{p[0], get_le16(&p[1]) == 0};
}

void Device::lin_write(LINMessage msg, int idx) const {
    detail::check_frame_data(msg.data.size(), max_data);
    // No length byte: the device takes it from payload_len.
    PayloadBuilder payload(write_head + msg.data.size());
    payload.u8(bits(msg.id)).u8(bits(msg.type)).bytes(msg.data);
    expect_empty(exchange(InstID::LIN, idx, WRITE, payload.take()));
}

int Device::lin_read(LINMessage& msg, int id, int idx) const {
    auto p = exchange(InstID::LIN, idx, READ, PayloadBuilder().u8(bits(id)).take());
    if (p.empty()) return -1;  // nothing was waiting
    if (p.size() < read_head || p.size() - read_head > max_data) throw_unexpected_length();
    // Decoded aside and moved in last, so msg changes only with a whole frame.
    LINMessage frame(p[2], std::vector<uint8_t>(p.begin() + read_head, p.end()),
                     static_cast<LINChecksum>(p[3]));
    msg = std::move(frame);
    return get_le16(p.data());
}

std::ostream& operator<<(std::ostream& os, const LINStatus& status) {
    auto text = detail::text_stream();
    text << "LINStatus(id=" << status.id << ",success=" << (status.success ? "true" : "false")
         << ')';
    return os << text.str();
}

std::ostream& operator<<(std::ostream& os, const LINMessage& msg) {
    auto text = detail::text_stream();
    text << "LINMessage(id=" << msg.id << ",type=" << checksum_word(msg.type) << ",data=";
    detail::write_data(text, msg.data);
    text << ')';
    return os << text.str();
}

}  // namespace vorn
