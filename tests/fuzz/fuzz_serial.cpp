// The serial exchange against a fuzzer-chosen byte stream from the device,
// through the real UARTInterface on a fresh kernel pty pair per input.
//
// Input: one byte that chooses where the stream is cut into pieces, then the
// stream itself. A native peer thread reads the request from the master side
// and writes the pieces one by one. A stream that leaves the exchange waiting
// for more is followed by a hang-up, so every exchange ends at once (the 2 s
// deadline never comes into play). A complete one is not: the kernel may
// discard input that the host has not read yet when the line hangs up. The
// outcome must follow from the stream alone:
// - fewer than 4 bytes, or fewer than the announced payload: "read failed";
// - a nonzero status, or a payload_len above resp_max_size (128):
//   "bad response " and the status;
// - otherwise the announced payload, byte for byte; bytes beyond it are left.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/interface.hpp"

namespace {

using namespace vorn;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

bool read_all(int fd, std::size_t n) {
    uint8_t buf[64];
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        const ssize_t got = ::read(fd, buf, n < sizeof buf ? n : sizeof buf);
        if (got <= 0) return false;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_all(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, p, n);
        if (done <= 0) return;
        p += done;
        n -= static_cast<std::size_t>(done);
    }
}

// What the transport must make of the stream.
std::string expected_outcome(const Bytes& s, Bytes& payload) {
    if (s.size() < response_header_size) return "read failed";
    const auto retcode = static_cast<int16_t>(get_le16(s.data()));
    const std::size_t len = get_le16(s.data() + 2);
    if (retcode != 0 || len > 128) return "bad response " + std::to_string(retcode);
    if (s.size() < response_header_size + len) return "read failed";
    payload.assign(s.begin() + response_header_size, s.begin() + static_cast<long>(response_header_size + len));
    return "";
}

const Bytes request_payload = {'f', 'u', 'z', 'z'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Bit i of the first byte set: a piece ends after stream byte i.
    const unsigned cuts = data[0];
    // Well within the tty's input buffer, so the peer's writes never block on
    // bytes that the host leaves unread.
    const Bytes stream(data + 1, data + std::min<std::size_t>(size, 1024));

    int master = -1, slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) broken("openpty");
    Bytes payload;
    const std::string expected = expected_outcome(stream, payload);
    const bool incomplete = expected == "read failed";
    std::string outcome;
    Response resp;
    {
        UARTInterface port(name, 115200);
        ::close(slave);  // the transport has its own descriptor of the port

        std::thread peer([&] {
            if (!read_all(master, request_header_size + request_payload.size())) return;
            std::size_t at = 0;
            for (std::size_t i = 0; i < stream.size(); ++i) {
                if (i < 8 && (cuts >> i & 1u) != 0) {
                    write_all(master, stream.data() + at, i + 1 - at);
                    at = i + 1;
                    std::this_thread::yield();
                }
            }
            write_all(master, stream.data() + at, stream.size() - at);
            if (incomplete) ::close(std::exchange(master, -1));  // hang up: the exchange ends now
        });
        Request req;
        req.header = {0, 0, 2, static_cast<uint16_t>(request_payload.size())};
        req.payload = request_payload;
        try {
            resp = port.send_request(std::move(req));
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        peer.join();
        if (master >= 0) ::close(master);
    }

    if (outcome != expected) broken("got \"" + outcome + "\", expected \"" + expected + "\"");
    if (expected.empty() && (resp.payload != payload || resp.header.retcode != 0 ||
                             resp.header.payload_len != payload.size()))
        broken("payload differs from the stream");
    return 0;
}
