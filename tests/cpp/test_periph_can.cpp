// CAN commands, the CANMessage constructors and its text form.
#include <iomanip>
#include <stdexcept>

#include "test_periph.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

// Builds CAN request frames from index, function and payload.
const auto can_req = requests_for(InstID::CAN);

// A can_read response: result, id, the four flag bytes, the length byte, data.
Bytes can_frame(uint16_t result, uint32_t id, Bytes flags, uint8_t n, const Bytes& data = {}) {
    // The result sits at 0-1 and the identifier at 2-5, both low byte first. Flags, length and
    // data follow as given, so a case can make the length byte disagree with the data.
    Bytes out(6);
    put_le16(out.data(), result);
    put_le32(out.data() + 2, id);
    out = concat(out, flags);
    out.push_back(n);
    return concat(out, data);
}

// can_read into a record that already holds a frame, so that a case shows
// whether the call replaced it.
Call can_read_call(int idx = 0) {
    return [idx](const Device& d) {
        // The record starts as id 0x42 with data {7}, which prints as untouched, so any change the
        // call makes shows in the text.
        CANMessage msg(0x42, Bytes{7});
        return read_into(msg, [&] { return d.can_read(msg, idx); });
    };
}

std::string repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

const std::string untouched = "CANMessage(id=0x42,ext=0,fd=0,brs=0,rtr=0,data={0x7,})";

}  // namespace

TEST(Can, SettersAndState) {
    // Shared by the cases that vary only the three-byte answer.
    const Call state = call([](const Device& d) { return d.can_state(0); });
    // Filter is function 0, sending identifier and mask as full 32-bit values, so -1 goes as FF FF
    // FF FF. Rate is function 1, where 500000 is 0x0007A120. Mode is function 2 with the value's
    // low byte, and the index keeps its low 16 bits, so 65537 becomes 1. Setters want an empty
    // answer, and state wants exactly 3 bytes, each widened unsigned.
    run_cases({
        {"filter: both ints in full, two's complement",
         call([](const Device& d) { d.can_set_filter(0x123, -1, 2); }),
         can_req(2, 0, {0x23, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), {}, "ok"},
        {"filter acknowledged with data", call([](const Device& d) { d.can_set_filter(0, 0, 0); }),
         can_req(0, 0, Bytes(8)), {0}, bad_len},
        {"rate", call([](const Device& d) { d.can_set_rate(500000, 2000000, 0); }),
         can_req(0, 1, {0x20, 0xA1, 0x07, 0x00, 0x80, 0x84, 0x1E, 0x00}), {}, "ok"},
        {"mode; idx 65537 goes as 1",
         call([](const Device& d) { d.can_set_mode(CANMode::LISTENONLY, 65537); }),
         can_req(1, 2, {0x02}), {}, "ok"},
        {"mode outside the enumeration goes as its low byte",
         call([](const Device& d) { d.can_set_mode(static_cast<CANMode>(0x1FF), 0); }),
         can_req(0, 2, {0xFF}), {}, "ok"},
        {"mode acknowledged with data",
         call([](const Device& d) { d.can_set_mode(CANMode::NORMAL, 0); }), can_req(0, 2, {0}),
         {1, 2}, bad_len},
        {"state", call([](const Device& d) { return d.can_state(3); }), can_req(3, 3, {}),
         {1, 2, 3}, "state=1 tx_err=2 rx_err=3"},
        {"state bytes widen without sign", state,
         can_req(0, 3, {}), {0xFF, 0x80, 0}, "state=255 tx_err=128 rx_err=0"},
        {"state of 2 bytes", state,
         can_req(0, 3, {}), {1, 2}, bad_len},
        {"state of 4 bytes", state,
         can_req(0, 3, {}), {1, 2, 3, 4}, bad_len},
    });
}

TEST(Can, Write) {
    // can_write is function 4. It sends the identifier, then ext, fd, brs and rtr as one byte
    // each, the length byte, and the data for data frames. A length over 64 is refused before
    // sending; a classic frame of 9 still goes out as is.
    run_cases({
        {"data frame",
         call([](const Device& d) { d.can_write(CANMessage(0x123, Bytes{1, 0, 0xAB}), 0); }),
         can_req(0, 4, {0x23, 0x01, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0xAB}), {}, "ok"},
        {"FD extended frame, flags as 1",
         call([](const Device& d) {
             // The third and fourth arguments set fd and brs, while ext follows from the
             // identifier.
             d.can_write(CANMessage(0x18DAF110, Bytes{9}, true, true), 5);
         }),
         can_req(5, 4, {0x10, 0xF1, 0xDA, 0x18, 1, 1, 1, 0, 1, 9}), {}, "ok"},
        {"64 data bytes: 73-byte payload",
         call([](const Device& d) { d.can_write(CANMessage(1, ramp(64)), 0); }),
         can_req(0, 4, concat({1, 0, 0, 0, 0, 0, 0, 0, 64}, ramp(64))), {}, "ok"},
        {"65 data bytes", call([](const Device& d) { d.can_write(CANMessage(1, ramp(65)), 0); }),
         {}, {}, too_long},
        {"remote frame: length byte, no data",
         call([](const Device& d) { d.can_write(CANMessage(0x7DF, 8), 0); }),
         can_req(0, 4, {0xDF, 0x07, 0, 0, 0, 0, 0, 1, 8}), {}, "ok"},
        {"remote frame over 64 is refused as well",
         call([](const Device& d) { d.can_write(CANMessage(0x7DF, 65), 0); }), {}, {}, too_long},
        {"flags are sent as set, not derived from the id",
         call([](const Device& d) {
             // 0x800 made ext true at construction. Clearing it and setting id to -1 afterwards
             // shows the flag byte is sent as stored, not recomputed.
             CANMessage msg(0x800, Bytes{});
             msg.ext = false;
             msg.id = -1;
             d.can_write(msg, 0);
         }),
         can_req(0, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}), {}, "ok"},
        {"classic frame over 8 bytes goes unchanged",
         call([](const Device& d) { d.can_write(CANMessage(1, Bytes(9, 0xEE)), 0); }),
         can_req(0, 4, concat({1, 0, 0, 0, 0, 0, 0, 0, 9}, Bytes(9, 0xEE))), {}, "ok"},
        {"write acknowledged with data",
         call([](const Device& d) { d.can_write(CANMessage(), 0); }), can_req(0, 4, Bytes(9)),
         {0}, bad_len},
    });
}

TEST(Can, Read) {
    // Reads are function 5 with no payload, and an empty answer gives -1 and leaves the record
    // alone. Otherwise the answer must be 11 bytes plus the data, or just 11 for a remote frame,
    // with a length of at most 64. Any other size is refused and leaves the record untouched. The
    // result is unsigned, so 0x1234 gives 4660.
    const Bytes read_req = can_req(0, 5, {});
    run_cases({
        {"nothing waiting", can_read_call(), read_req, {}, "-1 -> " + untouched},
        {"idx goes into the header", can_read_call(7), can_req(7, 5, {}), {}, "-1 -> " + untouched},
        {"data frame of 3 bytes", can_read_call(), read_req,
         can_frame(0x1234, 0x123, {0, 0, 0, 0}, 3, {1, 0, 0xAB}),
         "4660 -> CANMessage(id=0x123,ext=0,fd=0,brs=0,rtr=0,data={0x1,0,0xab,})"},
        {"remote frame of 8", can_read_call(), read_req,
         can_frame(0xFFFF, 0x7DF, {0, 0, 0, 1}, 8),
         "65535 -> CANMessage(id=0x7df,ext=0,fd=0,brs=0,rtr=0x1,data.size()=0x8)"},
        {"any nonzero flag byte is true; id in full", can_read_call(), read_req,
         can_frame(0, 0xFFFFFFFF, {0x80, 2, 0xFF, 0}, 0),
         "0 -> CANMessage(id=0xffffffff,ext=0x1,fd=0x1,brs=0x1,rtr=0,data={})"},
        {"64 data bytes", can_read_call(), read_req, can_frame(1, 1, {0, 1, 0, 0}, 64, Bytes(64)),
         "1 -> CANMessage(id=0x1,ext=0,fd=0x1,brs=0,rtr=0,data={" + repeat("0,", 64) + "})"},
        {"10 bytes", can_read_call(), read_req, Bytes(10), bad_len + " -> " + untouched},
        {"data frame one byte short", can_read_call(), read_req,
         can_frame(1, 1, {0, 0, 0, 0}, 3, {1, 2}), bad_len + " -> " + untouched},
        {"data frame one byte long", can_read_call(), read_req,
         can_frame(1, 1, {0, 0, 0, 0}, 3, {1, 2, 3, 4}), bad_len + " -> " + untouched},
        {"remote frame with data bytes", can_read_call(), read_req,
         can_frame(1, 1, {0, 0, 0, 1}, 2, {1, 2}), bad_len + " -> " + untouched},
        {"remote frame of 65", can_read_call(), read_req, can_frame(1, 1, {0, 0, 0, 1}, 65),
         bad_len + " -> " + untouched},
        {"data frame of 65", can_read_call(), read_req,
         can_frame(1, 1, {0, 0, 0, 0}, 65, Bytes(65)), bad_len + " -> " + untouched},
    });
}

TEST(Can, ReadRemoteFrameReplacesDataWithZeros) {
    ScriptedDevice d;
    // A remote reply of length 8 replaces the two data bytes with 8 zeros, sized by the length
    // byte.
    d.iface->answer(can_frame(3, 0x7DF, {0, 0, 0, 1}, 8));
    CANMessage msg(0x42, Bytes{7, 7});
    EXPECT_EQ(d.dev.can_read(msg, 0), 3);
    EXPECT_TRUE(msg.rtr);
    EXPECT_EQ(msg.data, Bytes(8, 0));
}

TEST(Can, ReadLeavesRecordAloneOnDeviceError) {
    ScriptedDevice d;
    // A device error throws before the record is written.
    d.iface->answer({}, -2);
    CANMessage msg(0x42, Bytes{7});
    EXPECT_EQ(read_into(msg, [&] { return d.dev.can_read(msg, 0); }),
              "bad response -2 -> " + untouched);
}

TEST(CanMessage, Constructors) {
    const CANMessage none;
    EXPECT_EQ(none.id, 0);
    EXPECT_FALSE(none.ext || none.fd || none.brs || none.rtr);
    EXPECT_TRUE(none.data.empty());

    // The length constructor makes a remote frame of that many zero bytes. A length of 0 gives
    // empty data but is still remote.
    const CANMessage remote(0x123, 5, true, false);
    EXPECT_EQ(remote.id, 0x123);
    EXPECT_TRUE(remote.rtr);
    EXPECT_TRUE(remote.fd);
    EXPECT_FALSE(remote.brs);
    EXPECT_EQ(remote.data, Bytes(5, 0));
    EXPECT_TRUE(CANMessage(1, 0).data.empty());

    const CANMessage data(0x123, Bytes{1, 2}, false, true);
    EXPECT_FALSE(data.rtr);
    EXPECT_FALSE(data.fd);
    EXPECT_TRUE(data.brs);
    EXPECT_EQ(data.data, (Bytes{1, 2}));
}

TEST(CanMessage, ExtendedWhenIdHasBitsAboveEleven) {
    // ext is set exactly when the identifier has a bit above the low 11: 0x7FF no, 0x800 yes, -1
    // yes.
    for (auto [id, ext] : {std::pair{0x7FF, false}, {0x800, true}, {-1, true}, {0, false}}) {
        EXPECT_EQ(CANMessage(id, 0).ext, ext) << id;
        EXPECT_EQ(CANMessage(id, Bytes{}).ext, ext) << id;
    }
}

TEST(CanMessage, NegativeRequestLengthIsALengthError) {
    try {
        // A length of -1 is not taken as zero; the data vector refuses it with std::length_error.
        CANMessage msg(0x100, -1);
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector too long");
    }
}

TEST(CanMessage, TextForms) {
    // Nonzero values print as lowercase hex with 0x and no padding, and zero prints as a bare 0.
    // Each data byte is followed by a comma, and remote frames show data.size() instead. The id
    // prints as 32 bits, so -2 is 0xfffffffe.
    const std::vector<std::pair<CANMessage, std::string>> forms = {
        {CANMessage(0x123, Bytes{1, 0, 0xAB}),
         "CANMessage(id=0x123,ext=0,fd=0,brs=0,rtr=0,data={0x1,0,0xab,})"},
        {CANMessage(0x7DF, 8), "CANMessage(id=0x7df,ext=0,fd=0,brs=0,rtr=0x1,data.size()=0x8)"},
        {CANMessage(), "CANMessage(id=0,ext=0,fd=0,brs=0,rtr=0,data={})"},
        {CANMessage(0x18DAF110, Bytes{}, true, true),
         "CANMessage(id=0x18daf110,ext=0x1,fd=0x1,brs=0x1,rtr=0,data={})"},
        {CANMessage(-2, Bytes{0xFF}),
         "CANMessage(id=0xfffffffe,ext=0x1,fd=0,brs=0,rtr=0,data={0xff,})"},
        {CANMessage(0, 0), "CANMessage(id=0,ext=0,fd=0,brs=0,rtr=0x1,data.size()=0)"},
    };
    for (const auto& [msg, text] : forms) EXPECT_EQ(show(msg), text);
}

// The text form neither takes the caller's stream settings nor changes them.
TEST(CanMessage, TextFormKeepsCallerStreamAsItIs) {
    std::ostringstream out;
    out << std::uppercase << std::boolalpha << std::setfill('*') << std::oct;
    const auto flags = out.flags();
    // Despite the caller's octal, uppercase and '*' fill, the record prints lowercase hex. The 8
    // after it prints as octal 10, so the caller's settings apply again.
    out << CANMessage(0xAB, Bytes{0xCD}) << ' ' << 8;
    EXPECT_EQ(out.str(), "CANMessage(id=0xab,ext=0,fd=0,brs=0,rtr=0,data={0xcd,}) 10");
    EXPECT_EQ(out.flags(), flags);
    EXPECT_EQ(out.fill(), '*');

    std::ostringstream hex;
    hex << std::hex << std::showbase;
    hex << CANMessage() << ' ' << 255;
    // The record looks the same under hex and showbase, and the stream keeps them: 255 afterwards
    // prints 0xff.
    EXPECT_EQ(hex.str(), "CANMessage(id=0,ext=0,fd=0,brs=0,rtr=0,data={}) 0xff");

    std::ostringstream dec;
    // Decimal 10 on both sides stays decimal, while the id 10 inside prints as 0xa.
    dec << 10 << ' ' << CANMessage(10, 1) << ' ' << 10;
    EXPECT_EQ(dec.str(), "10 CANMessage(id=0xa,ext=0,fd=0,brs=0,rtr=0x1,data.size()=0x1) 10");
}
