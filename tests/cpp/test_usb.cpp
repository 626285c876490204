// USB transport and discovery through real libusb against the emulated
// devices of tests/usb/devices.json. Runs only under tests/usb/with_sim.py,
// which sets VORN_USB_SIM to the simulator's control socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "usb_frame.hpp"
#include "vorn/device.hpp"
#include "vorn/interface.hpp"

namespace {

using vorn::Device;
using vorn::USBInterface;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// One JSON line to the simulator's control socket, one line back.
Json sim(const Json& request) {
    const char* path = std::getenv("VORN_USB_SIM");
    if (path == nullptr) throw std::runtime_error("VORN_USB_SIM not set");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot reach the USB simulator");
    }
    const std::string line = request.dump() + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(fd);
        throw std::runtime_error("cannot talk to the USB simulator");
    }
    std::string text;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') text += c;
    close(fd);
    const Json reply = Json::parse(text);
    if (!reply.value("ok", false)) throw std::runtime_error("simulator: " + text);
    return reply;
}

Json op(const std::string& name, const std::string& dev, int iface = 0) {
    return {{"op", name}, {"dev", dev}, {"iface", iface}};
}

void fault(const std::string& dev, Json fields, int iface = 0) {
    fields.update(op("fault", dev, iface));
    sim(fields);
}

void set_string(const std::string& dev, int iface, const Json& text) {
    Json request = op("string", dev, iface);
    request["text"] = text;
    sim(request);
}

Json log_of(const std::string& dev, int iface = 0) { return sim(op("log", dev, iface)); }

Strings events(const std::string& dev, int iface = 0) { return log_of(dev, iface)["events"].get<Strings>(); }

bool claimed(const std::string& dev, int iface = 0) { return !log_of(dev, iface)["owner"].is_null(); }

std::vector<std::string> serials(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.serial());
    return out;
}

// Transfers time out this soon in these tests, except in the one case that
// runs at the real limit.
constexpr std::chrono::milliseconds short_timeout{250};

// Every test starts from the description's devices, strings and models, and
// drops its Device objects (releasing the claims) before the next one.
class Usb : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VORN_USB_SIM") == nullptr) GTEST_SKIP() << "run through `make test-usb`";
        sim({{"op", "restore"}});
        vorn::detail::usb_timeout = short_timeout;
    }
    void TearDown() override { vorn::detail::usb_timeout = std::chrono::milliseconds(3000); }

    // The one Device whose serial is `serial`, from a fresh discovery.
    static Device find(const std::string& serial) {
        for (auto& d : USBInterface::list_devices()) {
            if (d.serial() == serial) return d;
        }
        throw std::runtime_error("no device " + serial);
    }

    // Events logged from now on.
    static std::vector<std::string> events_since(const std::string& dev, std::size_t start) {
        auto all = events(dev);
        return {all.begin() + static_cast<std::ptrdiff_t>(start), all.end()};
    }
};

TEST_F(Usb, DiscoveryFindsEveryMatchingInterfaceOnce) {
    const auto devices = USBInterface::list_devices();
    auto found = serials(devices);
    std::sort(found.begin(), found.end());
    // The IN-first device counts; of the multi-interface device only the two
    // exact vendor bulk-pair interfaces with "VORN USB" do.
    EXPECT_EQ(found, (Strings{"SIM-IN-FIRST", "SIM-MULTI-8", "SIM-MULTI-9", "SIM-PLAIN"}));
    for (int iface = 0; iface < 8; ++iface) {
        EXPECT_EQ(events("multi", iface), Strings{}) << "interface " << iface << " was used";
        EXPECT_FALSE(claimed("multi", iface)) << iface;
    }
}

TEST_F(Usb, TwoInterfacesOfOneDeviceGetSeparateHandles) {
    const auto devices = USBInterface::list_devices();
    const auto owner = [](int iface) { return log_of("multi", iface)["owner"]; };
    EXPECT_FALSE(owner(8).is_null());
    EXPECT_NE(owner(8), owner(9));
    // Each Device talks to its own interface.
    for (const auto& d : devices) d.echo(d.serial());
    EXPECT_EQ(log_of("multi", 8)["requests"].back(), "000000000200" "0b00" "53494d2d4d554c54492d38");
    EXPECT_EQ(log_of("multi", 9)["requests"].back(), "000000000200" "0b00" "53494d2d4d554c54492d39");
}

TEST_F(Usb, ClaimedInterfaceIsNotHandedOutTwiceAndIsReleasedWithItsDevice) {
    {
        const auto held = USBInterface::list_devices();
        ASSERT_EQ(held.size(), 4u);
        EXPECT_EQ(USBInterface::list_devices().size(), 0u);
    }
    EXPECT_EQ(USBInterface::list_devices().size(), 4u);
}

TEST_F(Usb, NoMatchingInterfaceGivesAnEmptyList) {
    for (const auto& [dev, iface] : std::vector<std::pair<std::string, int>>{
             {"plain", 0}, {"in-first", 0}, {"multi", 8}, {"multi", 9}}) {
        set_string(dev, iface, "NOT VORN");
    }
    EXPECT_TRUE(USBInterface::list_devices().empty());
}

TEST_F(Usb, InterfaceStringMustMatchExactly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"VORN USB", true},   {"vorn usb", false}, {"Vorn Usb", false}, {"VORN USB ", false},
        {" VORN USB", false}, {"VORN US", false},  {"VORN USBX", false}, {"", false},
    };
    for (const auto& [text, match] : cases) {
        set_string("plain", 0, text);
        const auto found = serials(USBInterface::list_devices());
        EXPECT_EQ(std::count(found.begin(), found.end(), "SIM-PLAIN"), match ? 1 : 0) << text;
    }
}

TEST_F(Usb, UnreadableInterfaceStringAbandonsTheWholeDevice) {
    // The stall on interface 8's string also hides interface 9 of that device.
    set_string("multi", 8, nullptr);
    auto found = serials(USBInterface::list_devices());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Strings{"SIM-IN-FIRST", "SIM-PLAIN"}));
}

TEST_F(Usb, InEndpointListedFirstIsUsedForResponses) {
    const auto dev = find("SIM-IN-FIRST");
    const auto start = events("in-first").size();
    EXPECT_EQ(dev.echo("hello"), "hello");
    // OUT 0x02, then IN 0x82 of resp_max_size (512) + 4 bytes.
    EXPECT_EQ(events_since("in-first", start), (Strings{"out 13", "in 516"}));
}

TEST_F(Usb, ZeroLengthPacketOnlyAfterAFrameOfWholePackets) {
    // wMaxPacketSize 64; every IN transfer asks for resp_max_size (128) + 4.
    const auto dev = find("SIM-PLAIN");
    const std::vector<std::pair<std::size_t, Strings>> cases = {
        {56, {"out 64", "out 0", "in 132"}},
        {55, {"out 63", "in 132"}},
        {120, {"out 128", "out 0", "in 132"}},
        {0, {"out 8", "in 132"}},
    };
    for (const auto& [size, expected] : cases) {
        const auto start = events("plain").size();
        const std::string data(size, 'z');
        EXPECT_EQ(dev.echo(data), data);
        EXPECT_EQ(events_since("plain", start), expected) << size;
    }
}

TEST_F(Usb, DiscoveryAsksForTheLimitsWithDefaultSizedTransfers) {
    const auto dev = find("SIM-IN-FIRST");
    // req_max_size then resp_max_size, both while resp_max_size is still 128.
    const auto log = events("in-first");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(Strings(log.begin(), log.begin() + 4), (Strings{"out 8", "in 132", "out 8", "in 132"}));
    EXPECT_EQ(log_of("in-first")["requests"].get<Strings>(),
              (Strings{"0000000003000000", "0000000004000000", "0000000000000000"}));
}

TEST_F(Usb, MetadataCommandsOverUsb) {
    const auto dev = find("SIM-PLAIN");
    EXPECT_EQ(dev.req_max_size(), 512u);
    EXPECT_EQ(dev.resp_max_size(), 128u);
    const std::string binary("a\0b\xff", 4);
    EXPECT_EQ(dev.echo(binary), binary);
    EXPECT_EQ(dev.custom({1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_THROW(dev.echo(std::string(513, 'x')), std::runtime_error);  // data too long, not sent
}

// The message of the error that `call` throws, or "" without one; `os_errno`
// gets the cause's errno (0 without a cause).
template <typename Call>
std::string error_of(Call&& call, int* os_errno = nullptr) {
    try {
        call();
    } catch (const vorn::detail::CausedError& e) {
        if (os_errno != nullptr) *os_errno = e.os_errno();
        return e.what();
    } catch (const std::runtime_error& e) {
        if (os_errno != nullptr) *os_errno = 0;
        return e.what();
    }
    return "";
}

// Every way an exchange can fail once its request started out. The failing
// call throws its message with its cause. Unless the failure was a whole
// answer (a refusal in one transfer), the next exchange first resynchronises:
// an echo (OUT 16) and IN transfers up to its answer. Every later call gets
// its own answer in one OUT and one IN transfer.
TEST_F(Usb, AnyFailureAfterSendingResyncsBeforeTheNextExchange) {
    struct Case {
        Json fault;
        const char* message;
        int os_errno;
        bool resyncs = true;
    };
    const std::vector<Case> cases = {
        {{{"kind", "split"}, {"sizes", {4}}, {"gap", 0}}, "wrong USB transfer response length", 0},
        {{{"kind", "split"}, {"sizes", {7}}, {"gap", 0}}, "wrong USB transfer response length", 0},
        {{{"kind", "split"}, {"sizes", {2, 3}}, {"gap", 0}}, "wrong USB transfer response length", 0},
        {{{"kind", "wrong_length"}, {"extra", "000000"}}, "wrong USB transfer response length", 0},
        // Announces 5 payload bytes, sends 2.
        {{{"kind", "raw"}, {"data", "000005006869"}}, "wrong USB transfer response length", 0},
        {{{"kind", "raw"}, {"data", "00"}}, "wrong USB transfer response length", 0},
        {{{"kind", "status"}, {"code", 7}}, "bad response 7", 0, false},
        {{{"kind", "status"}, {"code", -32768}}, "bad response -32768", 0, false},
        {{{"kind", "status"}, {"code", -3}, {"payload", "0102"}}, "bad response -3", 0, false},
        {{{"kind", "in_error"}, {"errno", "EPROTO"}}, "USB transfer response failed", EIO},
        {{{"kind", "in_error"}, {"errno", "ENODEV"}}, "USB transfer response failed", ENODEV},
        {{{"kind", "raw"}, {"data", "00008000" + std::string(280, 'a')}}, "USB transfer response failed", EOVERFLOW},
        {{{"kind", "drop"}}, "USB transfer response failed", ETIMEDOUT},
        // A lone zero-length packet is no answer: the same time-out still ends the wait.
        {{{"kind", "raw"}, {"data", ""}}, "USB transfer response failed", ETIMEDOUT},
        // The device took the request although its OUT transfer failed, and answers.
        {{{"kind", "out_error"}, {"errno", "EPROTO"}}, "USB transfer request failed", EIO},
        {{{"kind", "out_error"}, {"errno", "EPIPE"}}, "USB transfer request failed", EPIPE},
        {{{"kind", "out_timeout"}}, "USB transfer request failed", ETIMEDOUT},
    };
    const auto dev = find("SIM-PLAIN");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        fault("plain", c.fault);
        int os_errno = -1;
        const auto t0 = Clock::now();
        EXPECT_EQ(error_of([&] { dev.serial(); }, &os_errno), c.message);
        EXPECT_LT(Clock::now() - t0, short_timeout + std::chrono::milliseconds(500));
        EXPECT_EQ(os_errno, c.os_errno);

        auto start = events("plain").size();
        EXPECT_EQ(dev.num_inst(vorn::InstID::CAN), 2);
        auto recovery = events_since("plain", start);
        ASSERT_GE(recovery.size(), 2u);
        EXPECT_EQ(Strings(recovery.end() - 2, recovery.end()), (Strings{"out 10", "in 132"}));
        recovery.resize(recovery.size() - 2);
        if (c.resyncs) {
            // The echo, then stale transfers if any, then its answer.
            ASSERT_GE(recovery.size(), 2u);
            EXPECT_EQ(recovery.front(), "out 16");
            EXPECT_EQ(std::count(recovery.begin() + 1, recovery.end(), "in 132"),
                      static_cast<std::ptrdiff_t>(recovery.size() - 1));
        } else {
            EXPECT_TRUE(recovery.empty());
        }
        EXPECT_EQ(dev.req_max_size(), 512u);
        start = events("plain").size();
        EXPECT_EQ(dev.serial(), "SIM-PLAIN");
        EXPECT_EQ(events_since("plain", start), (Strings{"out 8", "in 132"}));
    }
}

TEST_F(Usb, EmptyResponsePayload) {
    const auto dev = find("SIM-PLAIN");
    fault("plain", {{"kind", "raw"}, {"data", "00000000"}});
    EXPECT_EQ(dev.echo("x"), "");
}

TEST_F(Usb, ZeroLengthPacketAfterAFullSizeAnswerIsSkipped) {
    // 188 + 4 bytes fill three 64-byte packets, which the device ends with a
    // zero-length packet that the host's full-size transfer leaves queued.
    Json model = op("model", "plain");
    model.update({{"serial", "SIM-PLAIN"}, {"req_max", 512}, {"resp_max", 188}});
    sim(model);
    const auto dev = find("SIM-PLAIN");
    fault("plain", {{"kind", "zlp"}});
    const std::vector<uint8_t> data(188, 0xA5);
    auto start = events("plain").size();
    EXPECT_EQ(dev.custom(data), data);
    EXPECT_EQ(events_since("plain", start), (Strings{"out 196", "in 192"}));
    start = events("plain").size();
    EXPECT_EQ(dev.serial(), "SIM-PLAIN");
    EXPECT_EQ(events_since("plain", start), (Strings{"out 8", "in 192", "in 192"}));
}

TEST_F(Usb, FirstSizeQueryTimesOutThenTheResetHelps) {
    fault("plain", {{"kind", "drop"}, {"periph_id", 0}, {"periph_fn", 3}, {"count", 0}});
    const auto t0 = Clock::now();
    const auto dev = find("SIM-PLAIN");
    EXPECT_GE(Clock::now() - t0, short_timeout);
    const auto log = events("plain");
    EXPECT_EQ(std::count(log.begin(), log.end(), "reset"), 1);
    EXPECT_EQ(dev.req_max_size(), 512u);
}

TEST_F(Usb, DeviceWhoseResetFailsIsSkippedAndReleased) {
    fault("plain", {{"kind", "drop"}, {"periph_id", 0}, {"periph_fn", 3}, {"count", 0}});
    sim(op("refuse_reset", "plain"));
    auto found = serials(USBInterface::list_devices());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Strings{"SIM-IN-FIRST", "SIM-MULTI-8", "SIM-MULTI-9"}));
    EXPECT_FALSE(claimed("plain"));
}

TEST_F(Usb, FailingRepeatOfTheSizeQueriesEndsDiscovery) {
    const std::vector<std::pair<Json, const char*>> cases = {
        {{{"kind", "status"}, {"code", 9}, {"periph_id", 0}, {"periph_fn", 4}, {"count", 2}}, "bad response 9"},
        {{{"kind", "raw"}, {"data", "000002004000"}, {"periph_id", 0}, {"periph_fn", 3}, {"count", 2}},
         "maximum packet size too small"},
    };
    for (const auto& [fields, message] : cases) {
        SCOPED_TRACE(fields.dump());
        sim({{"op", "restore"}});
        fault("plain", fields);
        EXPECT_EQ(error_of([] { USBInterface::list_devices(); }), message);
        const auto log = events("plain");
        EXPECT_EQ(std::count(log.begin(), log.end(), "reset"), 1);
        // Everything claimed on the way was released again.
        EXPECT_EQ(USBInterface::list_devices().size(), 4u);
    }
}

TEST_F(Usb, SizeBelowMinimumOnceIsCuredByTheReset) {
    fault("plain", {{"kind", "raw"}, {"data", "000002007f00"}, {"periph_id", 0}, {"periph_fn", 4}});
    EXPECT_EQ(find("SIM-PLAIN").resp_max_size(), 128u);
}

// The one case at the real 3 s transfer time-out, end to end: the late
// answer is queued before the next call starts.
TEST_F(Usb, LateAnswerIsNotTakenForTheNextOne) {
    vorn::detail::usb_timeout = std::chrono::milliseconds(3000);
    const auto dev = find("SIM-PLAIN");
    fault("plain", {{"kind", "late"}, {"seconds", 3.3}});
    const auto t0 = Clock::now();
    EXPECT_EQ(error_of([&] { dev.echo("first"); }), "USB transfer response failed");
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::milliseconds(3300));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the late answer is queued now
    const auto start = events("plain").size();
    EXPECT_EQ(dev.echo("second"), "second");
    // The echo, the stale answer, the echo's answer and a look for anything
    // after it; then the exchange itself.
    EXPECT_EQ(events_since("plain", start), (Strings{"out 16", "in 132", "in 132", "in 132", "out 14", "in 132"}));
    // Healthy exchanges read nothing extra.
    const auto after = events("plain").size();
    EXPECT_EQ(dev.echo("third"), "third");
    EXPECT_EQ(events_since("plain", after), (Strings{"out 13", "in 132"}));
}

// The late answer comes while the next call is under way, and a second one
// in a row: every call that returns gets its own answer.
TEST_F(Usb, LateAnswersDuringTheNextCallsAreNotTakenForTheirs) {
    const auto dev = find("SIM-PLAIN");
    const double late = std::chrono::duration<double>(short_timeout).count() * 1.2;
    fault("plain", {{"kind", "late"}, {"seconds", late}, {"periph_id", 0}, {"periph_fn", 5}, {"count", 2}});
    EXPECT_EQ(error_of([&] { dev.custom({1}); }), "USB transfer response failed");
    EXPECT_EQ(error_of([&] { dev.custom({2}); }), "USB transfer response failed");
    EXPECT_EQ(dev.custom({3}), (std::vector<uint8_t>{3}));
    EXPECT_EQ(dev.custom({4}), (std::vector<uint8_t>{4}));
}

// An answer that announces more than resp_max_size puts the link out of
// step. The device answers the echo that resyncs it, and sends more after
// that answer: in the same transfer, or as a transfer of its own. What
// follows the echo's answer is as stale as what came before it: the caller
// gets its own answer.
TEST_F(Usb, WhatFollowsTheEchosAnswerNeverAnswersTheCaller) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"a copy in the same transfer", {{"kind", "duplicate"}}},
        {"a copy in a transfer of its own", {{"kind", "duplicate"}, {"gap", 0}}},
        {"noise in the same transfer", {{"kind", "wrong_length"}, {"extra", "05000000"}}},
    };
    const auto dev = find("SIM-PLAIN");
    const Json echo = {{"periph_id", 0}, {"periph_fn", 2}};
    const auto echo_or_error = [&](const std::string& text) {
        try {
            return dev.echo(text);
        } catch (const std::runtime_error& e) {
            return std::string("error: ") + e.what();
        }
    };
    for (const auto& [what, after_echo] : cases) {
        SCOPED_TRACE(what);
        Json too_long = {{"kind", "wrong_length"}, {"payload_len", dev.resp_max_size() + 1}};
        too_long.update(echo);
        fault("plain", too_long);
        EXPECT_EQ(error_of([&] { dev.echo("x"); }), "wrong USB transfer response length");
        Json resync = after_echo;
        resync.update(echo);
        fault("plain", resync);
        EXPECT_EQ(echo_or_error("own text"), "own text");
        EXPECT_EQ(echo_or_error("again"), "again");
    }
}

// A device that stops answering altogether: the resync fails after one
// transfer time-out, not later, and the link stays out of step until it
// answers again.
TEST_F(Usb, ResyncWithoutAnswerFailsAfterTheTransferTimeOut) {
    const auto dev = find("SIM-PLAIN");
    fault("plain", {{"kind", "drop"}, {"count", 0}});
    EXPECT_EQ(error_of([&] { dev.serial(); }), "USB transfer response failed");
    for (int i = 0; i < 2; ++i) {
        const auto start = events("plain").size();
        const auto t0 = Clock::now();
        try {
            dev.serial();
            ADD_FAILURE() << "the failed resync let the request through";
        } catch (const vorn::detail::CausedError& e) {
            EXPECT_STREQ(e.what(), "USB transfer response failed");
            EXPECT_EQ(e.os_errno(), ETIMEDOUT);
            EXPECT_NE(e.reason().find("resynchronises"), std::string::npos) << e.reason();
        }
        EXPECT_GE(Clock::now() - t0, short_timeout);
        EXPECT_LT(Clock::now() - t0, short_timeout * 2);
        // Only the echo went out, never the caller's request.
        EXPECT_EQ(events_since("plain", start), (Strings{"out 16", "in 132"}));
    }
    sim(op("fault_clear", "plain"));
    EXPECT_EQ(dev.serial(), "SIM-PLAIN");
}

TEST_F(Usb, MissingAnswerTimesOutAfterTheTransferTimeOut) {
    const auto dev = find("SIM-PLAIN");
    fault("plain", {{"kind", "drop"}});
    const auto t0 = Clock::now();
    EXPECT_EQ(error_of([&] { dev.echo("lost"); }), "USB transfer response failed");
    EXPECT_GE(Clock::now() - t0, short_timeout);
    EXPECT_EQ(dev.echo("found"), "found");
}

}  // namespace
