// The USB transport's check of one IN transfer (the bytes moved and their
// count), fed with fuzzer-chosen transfers.
//
// Input: resp_max_size, the transferred count (taken modulo the buffer size
// + 1), the transferred bytes, then stale bytes for the rest. The buffer is
// resp_max_size + 4 bytes, as the transport asks for; its first 4 bytes are
// zeroed before the transfer and the rest may hold an earlier exchange's
// bytes, as in the transport's reused buffer. The outcome must follow from
// the first `got` bytes alone.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "usb_frame.hpp"
#include "vorn/interface.hpp"

namespace {

using namespace vorn;

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

// Gives the harness the header check that every transport uses.
struct HeaderCheck final : Interface {
    using Interface::check_response_header;
    Response send_request(Request) override { throw std::logic_error("not used"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    HeaderCheck iface;
    iface.resp_max_size = in.ConsumeIntegralInRange<std::size_t>(0, 1024);
    std::vector<uint8_t> buf(iface.resp_max_size + response_header_size);
    const std::size_t got = in.ConsumeIntegral<uint16_t>() % (buf.size() + 1);
    const auto transfer = in.ConsumeBytes<uint8_t>(got);
    const auto stale = in.ConsumeRemainingBytes<uint8_t>();
    // Stale bytes past the transfer, a zeroed header, then the transfer.
    std::copy_n(stale.begin(), std::min(stale.size(), buf.size() - got), buf.begin() + static_cast<long>(got));
    std::memset(buf.data(), 0, response_header_size);
    std::copy(transfer.begin(), transfer.end(), buf.begin());

    std::string outcome;
    Response resp;
    try {
        resp = detail::usb_response(buf.data(), got, [&](const uint8_t* h) { return iface.check_response_header(h); });
    } catch (const std::runtime_error& e) {
        outcome = e.what();
    }

    const auto retcode = static_cast<int16_t>(get_le16(buf.data()));
    const std::size_t len = get_le16(buf.data() + 2);
    std::string expected;
    if (got != len + response_header_size)
        expected = "wrong USB transfer response length";
    else if (retcode != 0 || len > iface.resp_max_size)
        expected = "bad response " + std::to_string(retcode);
    if (outcome != expected) broken("got \"" + outcome + "\", expected \"" + expected + "\"");
    if (expected.empty() &&
        (resp.payload.size() != len || !std::equal(resp.payload.begin(), resp.payload.end(), buf.begin() + 4)))
        broken("payload differs from the transfer");
    return 0;
}
