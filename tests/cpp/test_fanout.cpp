// vorn-serve's bookkeeping of shared receiving: which calls are shared, each
// reader's bounded queue and what it lost, filters, and who the device's
// filter belongs to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fanout.hpp"

using namespace vorn;
using namespace vorn::serve;
using Bytes = std::vector<uint8_t>;

namespace {

// The device key puts the peripheral kind in the upper 16 bits and the instance index in the lower
// 16, so can0 is CAN 0 and uart1 is UART 1.
constexpr uint32_t can0 = uint32_t{can_kind} << 16;
constexpr uint32_t uart1 = (uint32_t{uart_kind} << 16) | 1;

// A can_read answer's payload: the 16-bit head, then the identifier and one data byte.
Bytes can_frame(uint32_t id, uint8_t data = 0) {
    // Bytes 0-1 are the head, 2-5 the identifier and 6-9 stay zero. Byte 10 is the data length, 1
    // for the single byte appended after it.
    Bytes f(11, 0);
    put_le32(f.data() + 2, id);
    f[10] = 1;
    f.push_back(data);
    return f;
}

}  // namespace

struct ClassifyCase {
    RequestHeader header;
    Call call;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, OnlyWellFormedCallsAreShared) {
    EXPECT_EQ(classify(GetParam().header).call, GetParam().call);
}

// Headers read {kind, index, function, payload length}. A call is shared only when its length fits
// the function, such as can_set_filter with exactly 8 bytes (identifier and mask) or lin_read with
// 1.
INSTANTIATE_TEST_SUITE_P(Calls, Classify, ::testing::Values(
    ClassifyCase{{can_kind, 0, can_read_fn, 0}, Call::read},
    ClassifyCase{{can_kind, 0, can_read_fn, 1}, Call::none},
    ClassifyCase{{can_kind, 3, can_write_fn, 17}, Call::write},
    ClassifyCase{{can_kind, 0, can_set_filter_fn, 8}, Call::set_filter},
    ClassifyCase{{can_kind, 0, can_set_filter_fn, 7}, Call::none},
    ClassifyCase{{can_kind, 0, can_set_mode_fn, 1}, Call::set_mode},
    ClassifyCase{{can_kind, 0, 1, 8}, Call::none},          // bit rates: the bridge's, not shared out
    ClassifyCase{{lin_kind, 0, lin_read_fn, 1}, Call::read},
    ClassifyCase{{lin_kind, 0, lin_read_fn, 0}, Call::none},
    ClassifyCase{{lin_kind, 0, lin_write_fn, 4}, Call::write},
    ClassifyCase{{uart_kind, 0, uart_read_fn, 2}, Call::read},
    ClassifyCase{{uart_kind, 0, uart_write_fn, 5}, Call::none},
    ClassifyCase{{0, 0, 2, 5}, Call::none}));

TEST(Fanout, AReaderThatFallsBehindLosesItsOwnOldestFramesAndIsTold) {
    Fanout fan;
    fan.use(can0, 1, "slow", true);
    fan.use(can0, 2, "fast", true);
    const std::size_t extra = 5;
    // Reader 2 empties its queue after each frame, so only reader 1 overflows. After
    // queue_frames_max + 5 frames it has lost frames 0 to 4 and starts at frame 5.
    for (std::size_t n = 0; n < queue_frames_max + extra; ++n) {
        fan.deliver(can0, can_frame(static_cast<uint32_t>(n)));
        Bytes taken;
        ASSERT_TRUE(fan.take(can0, 2, 0, taken));
        ASSERT_EQ(get_le32(taken.data() + 2), n);
    }
    Bytes first;
    ASSERT_TRUE(fan.take(can0, 1, 0, first));
    EXPECT_EQ(get_le32(first.data() + 2), extra);
    std::vector<std::string> lines;
    // The loss is reported when the reader leaves. Reader 2 lost nothing and gives no line.
    fan.leave(1, lines);
    EXPECT_EQ(lines, std::vector<std::string>{"slow fell behind on CAN 0: its 5 oldest frames dropped (5 in all)"});
    lines.clear();
    fan.leave(2, lines);
    EXPECT_TRUE(lines.empty());
}

TEST(Fanout, UartBytesAreTakenUpToTheAskedLengthAndBounded) {
    Fanout fan;
    fan.use(uart1, 1, "a", true);
    fan.deliver_bytes(uart1, Bytes{'h', 'e', 'l', 'l', 'o'});
    Bytes taken;
    ASSERT_TRUE(fan.take(uart1, 1, 2, taken));
    EXPECT_EQ(taken, (Bytes{'h', 'e'}));
    ASSERT_TRUE(fan.take(uart1, 1, 100, taken));
    EXPECT_EQ(taken, (Bytes{'l', 'l', 'o'}));
    EXPECT_FALSE(fan.take(uart1, 1, 100, taken));
    // A single delivery 3 bytes over the bound already drops its own 3 oldest bytes.
    fan.deliver_bytes(uart1, Bytes(queue_bytes_max + 3, 'x'));
    std::vector<std::string> lines;
    fan.leave(1, lines);
    EXPECT_EQ(lines, std::vector<std::string>{"a fell behind on UART 1: its 3 oldest bytes dropped (3 in all)"});
}

TEST(Fanout, FramesGoToReadersOnlyAndNotBackToTheirSender) {
    Fanout fan;
    fan.use(can0, 1, "writer", false);
    fan.use(can0, 2, "reader", true);
    fan.use(can0, 3, "sender", true);
    // Reader 3 sent the frame and user 1 does not read, so only reader 2 gets it.
    fan.deliver(can0, can_frame(0x10), 3);
    Bytes taken;
    EXPECT_FALSE(fan.take(can0, 1, 0, taken));
    EXPECT_FALSE(fan.take(can0, 3, 0, taken));
    ASSERT_TRUE(fan.take(can0, 2, 0, taken));
    EXPECT_EQ(taken, can_frame(0x10));
}

struct FilterCase {
    uint32_t id, mask, frame_id;
    bool passes;
};

class FilterPasses : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterPasses, AsControllersMatchIdentifiers) {
    const FilterCase c = GetParam();
    EXPECT_EQ((Filter{c.id, c.mask}.passes(can_frame(c.frame_id))), c.passes);
}

// A frame passes when its identifier matches the filter's on every bit set in the mask. 0x10A &
// 0x7F0 is 0x100 and passes; 0x20A & 0x7F0 is 0x200 and fails.
INSTANTIATE_TEST_SUITE_P(Filters, FilterPasses, ::testing::Values(
    FilterCase{0, 0, 0x123, true},
    FilterCase{0x100, 0x7F0, 0x10A, true},
    FilterCase{0x100, 0x7F0, 0x20A, false},
    FilterCase{0x18DAF110, 0x1FFFFFFF, 0x18DAF110, true},
    FilterCase{0x18DAF110, 0x1FFFFFFF, 0x18DAF111, false}));

TEST(Fanout, TheDeviceFilterIsTheLoneUsersAndOpenWhileShared) {
    Fanout fan;
    fan.set_device_filter(can0, Filter{0x100, 0x7F0});
    // use returns true only when the device's filter must change. It does not for the lone user,
    // whose filter is already set, nor for a repeated use by the same reader.
    EXPECT_FALSE(fan.use(can0, 1, "narrow", true));      // its filter is the one on the device
    EXPECT_TRUE(fan.use(can0, 2, "wide", true));         // now shared
    EXPECT_FALSE(fan.use(can0, 2, "wide", true));
    EXPECT_TRUE(fan.shared(can0));
    EXPECT_TRUE(fan.wanted_filter(can0).open());
    // 0x205 & 0x7F0 is 0x200, which is outside reader 1's filter. So the open device still hands
    // this frame to reader 2 only.
    fan.deliver(can0, can_frame(0x205));
    Bytes taken;
    EXPECT_FALSE(fan.take(can0, 1, 0, taken));
    EXPECT_TRUE(fan.take(can0, 2, 0, taken));
    fan.set_device_filter(can0, Filter{});
    std::vector<std::string> lines;
    // With reader 2 gone, reader 1 is alone again. can0 then needs its device filter back at
    // reader 1's narrow one.
    EXPECT_EQ(fan.leave(2, lines), std::vector<uint32_t>{can0});
    EXPECT_EQ(fan.wanted_filter(can0), (Filter{0x100, 0x7F0}));
    EXPECT_FALSE(fan.shared(can0));
}
