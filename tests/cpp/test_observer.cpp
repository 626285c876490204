// The exchange observer: it sees every exchange that reaches the transport,
// with its answer or its failure, and changes nothing the caller gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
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

namespace {

using namespace std::chrono_literals;

void wait_for(const std::atomic<bool>& flag) {
    while (!flag) std::this_thread::sleep_for(1ms);
}

// A transport whose exchange, in the calling thread, goes on only when the
// test lets it: an exchange in flight while the observer changes.
class HeldInterface final : public Interface {
public:
    std::atomic<bool> entered{false};
    std::atomic<bool> go_on{false};
    Response send_request(Request) override {
        entered = true;
        wait_for(go_on);
        return {};
    }
};

}  // namespace

// An exchange that started before the removal ends after it: it must tell
// the observer in place by then (here another, or none), never the removed
// one, which its owner may already have freed (under ASan the freed one
// shows as a heap-use-after-free).
TEST(Observer, RemovedWhileAnExchangeIsInFlightIsNotCalled) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by another" : "removed");
        auto iface = std::make_shared<HeldInterface>();
        const Device dev(iface);
        auto removed = std::make_unique<Collector>();
        Collector next;
        ASSERT_EQ(set_exchange_observer(removed.get()), nullptr);
        std::thread caller([&] { dev.can_set_mode(CANMode::NORMAL, 0); });
        wait_for(iface->entered);
        EXPECT_EQ(set_exchange_observer(replaced ? &next : nullptr), removed.get());
        if (!replaced) removed.reset();  // its owner frees it as soon as it is out
        iface->go_on = true;
        caller.join();
        if (replaced) {
            EXPECT_TRUE(removed->seen.empty());
            EXPECT_EQ(next.seen.size(), 1u);
            EXPECT_EQ(set_exchange_observer(nullptr), &next);
        }
    }
}

// A call that is already running when the observer is removed holds the
// removal up until it has returned.
TEST(Observer, RemovalWaitsForTheCallInProgress) {
    struct Slow final : ExchangeObserver {
        std::atomic<bool> inside{false};
        std::atomic<bool> leave{false};
        void on_exchange(const Exchange&) noexcept override {
            inside = true;
            wait_for(leave);
        }
    } slow;
    ScriptedDevice d;
    d.iface->answer({});
    set_exchange_observer(&slow);
    std::thread caller([&] { d.dev.can_set_mode(CANMode::NORMAL, 0); });
    wait_for(slow.inside);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        set_exchange_observer(nullptr);
        removed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed) << "removed while its call was still running";
    slow.leave = true;
    caller.join();
    remover.join();
    EXPECT_TRUE(removed);
}
