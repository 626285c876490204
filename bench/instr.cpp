// Instruction counts of the C++ library itself: Device calls over a loopback
// transport that does what a transport does with the frames (header encoding,
// request and response checks, a new response payload) but moves no bytes.
//
//   valgrind --tool=callgrind --dump-before=getppid instr COUNT
//
// Each kind of call runs COUNT times between two getppid() markers, so the
// profile part that ends at the second marker holds exactly those calls.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/device.hpp"
#include "vorn/interface.hpp"

namespace {

class Loopback final : public vorn::Interface {
public:
    Loopback() {
        req_max_size = 65535;
        resp_max_size = 65535;
    }

    vorn::Response send_request(vorn::Request req) override {
        std::lock_guard<std::mutex> lock(exchange_mutex);
        check_request(req, "request payload size too large");
        uint8_t wire[vorn::request_header_size];
        vorn::encode_header(req.header, wire);
        uint8_t raw[vorn::response_header_size];
        vorn::put_le16(raw, 0);
        vorn::put_le16(raw + 2, req.header.payload_len);
        vorn::Response resp;
        resp.header = check_response_header(raw);
        resp.payload.assign(req.payload.begin(), req.payload.end());
        return resp;
    }
};

void measured(const char* name, long count, const std::function<void()>& call) {
    for (int i = 0; i < 20; ++i) call();
    getppid();
    for (long i = 0; i < count; ++i) call();
    getppid();
    std::printf("%s\n", name);
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 1000;
    const vorn::Device dev(std::make_shared<Loopback>());
    const std::vector<uint8_t> small(16, 0x5a), large(4096, 0xa5);
    const std::string text = "0123456789abcdef";
    std::size_t sink = 0;
    measured("custom 16", count, [&] { sink += dev.custom(small).size(); });
    measured("echo 16", count, [&] { sink += dev.echo(text).size(); });
    measured("custom 4096", count, [&] { sink += dev.custom(large).size(); });
    measured("spi_transceive 4096", count, [&] { sink += dev.spi_transceive(large, 0).size(); });
    return sink == 0;
}
