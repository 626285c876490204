// Eight threads share one serial transport through a Device and its copies,
// over a real kernel pty whose far end is a native echo device thread.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scripted_interface.hpp"
#include "stress.hpp"
#include "vorn/interface.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

constexpr int per_thread = 2000;
constexpr uint16_t limit = 512;

// The device: answers the two size queries and echoes everything else. It
// also checks each request frame as it comes off the wire: a frame built from
// two interleaved exchanges would not parse, and each thread's exchanges must
// arrive complete and in its own order.
class EchoDevice {
public:
    explicit EchoDevice(int master) : master_(master), thread_([this] { serve(); }) {}
    ~EchoDevice() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits for the device to see the host hang up.
    void join() { thread_.join(); }

    int frames = 0;
    std::vector<std::string> errors;

private:
    bool read(uint8_t* out, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(master_, out, n);
            if (got <= 0) return false;  // the host closed the port
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void serve() {
        std::map<int, int> next;  // thread -> next exchange number
        uint8_t header[request_header_size];
        while (read(header, sizeof header)) {
            const uint16_t fn = get_le16(header + 4);
            Bytes payload(get_le16(header + 6));
            if (!read(payload.data(), payload.size())) break;
            ++frames;
            Bytes answer = payload;
            if (fn == 3 || fn == 4) {
                answer = {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8)};
            } else {
                int t = 0, i = 0;
                const std::string text(payload.begin(), payload.end());
                if (fn != 2 || !parse_stress_payload(text, t, i) || text != stress_payload(t, i, limit)) {
                    errors.push_back("garbled request " + text);
                } else if (next[t]++ != i) {
                    errors.push_back("out of order: " + text);
                }
            }
            const Bytes frame = response_frame(answer);
            if (::write(master_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
        }
    }

    int master_;
    std::thread thread_;
};

TEST(StressSerial, EightThreadsShareOneDeviceAndItsCopies) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Our slave descriptor keeps the master readable until the transport has
    // the port open; once both are closed the device sees the hang-up.
    EchoDevice device(master);
    StressResult r;
    std::size_t shared_threads = 0;
    {
        const Device dev = UARTInterface::get_device(name, 115200);
        const SharedDevices shared(dev);
        shared_threads = shared.users.size();
        r = run_stress(shared.users, per_thread, limit);
    }  // the port closes with the last Device
    ::close(slave);
    device.join();
    ::close(master);

    std::printf("serial: %d exchanges in %zu threads, %.2f s (%.1f us each)\n", r.exchanges, shared_threads,
                r.seconds, r.seconds * 1e6 / r.exchanges);
    EXPECT_EQ(r.mismatches, 0) << (r.errors.empty() ? "" : r.errors.front());
    EXPECT_EQ(device.frames, 2 + r.exchanges);  // the two size queries, then the echoes
    EXPECT_TRUE(device.errors.empty()) << device.errors.front();
}

}  // namespace
