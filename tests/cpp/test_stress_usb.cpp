// Eight threads share one USB transport through a Device and its copies, over
// real libusb against the emulated devices. Runs only under
// tests/usb/with_sim.py, which sets VORN_USB_SIM.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stress.hpp"
#include "vorn/interface.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

// SIM-PLAIN answers at most 128 payload bytes.
constexpr std::size_t max_len = 128;

class StressUsb : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VORN_USB_SIM") == nullptr) GTEST_SKIP() << "run under tests/usb/with_sim.py";
        devices = USBInterface::list_devices();
        ASSERT_EQ(devices.size(), 4u);
    }
    std::vector<Device> devices;

    static void report(const char* what, std::size_t threads, const StressResult& r) {
        std::printf("usb, %s: %d exchanges in %zu threads, %.2f s (%.3f ms each)\n", what, r.exchanges, threads,
                    r.seconds, r.seconds * 1e3 / r.exchanges);
        EXPECT_EQ(r.mismatches, 0) << (r.errors.empty() ? "" : r.errors.front());
    }
};

TEST_F(StressUsb, EightThreadsShareOneDeviceAndItsCopies) {
    const Device* plain = nullptr;
    for (const auto& d : devices)
        if (d.serial() == "SIM-PLAIN") plain = &d;
    ASSERT_NE(plain, nullptr);
    const SharedDevices shared(*plain);
    report("one device", shared.users.size(), run_stress(shared.users, 1000, max_len));
}

// Different transports run side by side: two threads on each device.
TEST_F(StressUsb, TwoThreadsOnEachOfFourDevices) {
    std::vector<const Device*> users;
    for (const auto& d : devices) users.insert(users.end(), {&d, &d});
    report("four devices", users.size(), run_stress(users, 250, max_len));
}

}  // namespace
