// The exchange observer: it sees every exchange that reaches the transport,
// with its answer or its failure, and changes nothing the caller gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_interface.hpp"
#include "vorn/observer.hpp"

using namespace vorn;
using vorn::test::Bytes;
using vorn::test::error_of;
using vorn::test::ScriptedDevice;

namespace {

struct Seen {
    const Interface* transport;
    RequestHeader header;
    Bytes request;
    bool answered;
    Bytes answer;
    std::string error;
};

class Collector final : public ExchangeObserver {
public:
    std::vector<Seen> seen;
    void on_exchange(const Exchange& ex) noexcept override {
        seen.push_back({&ex.transport, ex.request.header, ex.request.payload, ex.response != nullptr,
                        ex.response ? ex.response->payload : Bytes{}, ex.error ? ex.error : ""});
    }
};

// Installs a Collector for one test and removes it again, whatever happens.
struct Observed : ::testing::Test {
    Collector collector;
    void SetUp() override { ASSERT_EQ(set_exchange_observer(&collector), nullptr); }
    void TearDown() override { EXPECT_EQ(set_exchange_observer(nullptr), &collector); }
};

}  // namespace

TEST_F(Observed, SeesRequestAndAnswer) {
    ScriptedDevice d;
    d.iface->answer({0x03, 0x00});
    EXPECT_EQ(d.dev.num_inst(InstID::LIN), 3);
    ASSERT_EQ(collector.seen.size(), 1u);
    const Seen& s = collector.seen[0];
    EXPECT_EQ(s.transport, d.iface.get());
    EXPECT_EQ(s.header.periph_id, 0);
    EXPECT_EQ(s.header.periph_fn, 1);
    EXPECT_EQ(s.request, (Bytes{0x09, 0x00}));
    EXPECT_TRUE(s.answered);
    EXPECT_EQ(s.answer, (Bytes{0x03, 0x00}));
}

TEST_F(Observed, SeesTheFailureWhichStillReachesTheCaller) {
    ScriptedDevice d;
    d.iface->answer({}, -9);
    EXPECT_EQ(error_of([&] { d.dev.i2c_read(0x50, 2, 0); }), "bad response -9");
    ASSERT_EQ(collector.seen.size(), 1u);
    EXPECT_FALSE(collector.seen[0].answered);
    EXPECT_EQ(collector.seen[0].error, "bad response -9");
    EXPECT_EQ(collector.seen[0].request, (Bytes{0x50, 0x00, 0x02, 0x00}));
}

TEST_F(Observed, SeesTheAnswerOfACommandThatRefusesItsLength) {
    // The device's answer is what a recording must keep; the length check is
    // the command's own and is made again when the answer is replayed.
    ScriptedDevice d;
    d.iface->answer({0x01, 0x02, 0x03});
    EXPECT_EQ(error_of([&] { d.dev.num_inst(InstID::CAN); }), "unexpected payload length");
    ASSERT_EQ(collector.seen.size(), 1u);
    EXPECT_EQ(collector.seen[0].answer, (Bytes{0x01, 0x02, 0x03}));
}

TEST_F(Observed, DoesNotSeeWhatIsRefusedBeforeSending) {
    ScriptedDevice d;
    EXPECT_EQ(error_of([&] { d.dev.custom(Bytes(129)); }), "data too long");
    EXPECT_TRUE(collector.seen.empty());
}

TEST(Observer, RemovedMeansNotCalled) {
    Collector collector;
    set_exchange_observer(&collector);
    set_exchange_observer(nullptr);
    ScriptedDevice d;
    d.iface->answer({});
    d.dev.can_set_mode(CANMode::NORMAL, 0);
    EXPECT_TRUE(collector.seen.empty());
}
