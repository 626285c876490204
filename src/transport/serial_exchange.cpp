// The serial exchange, the same on every platform; the platform layers
// provide only the system calls (serial_common.hpp).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "errors.hpp"
#include "resync.hpp"
#include "serial_common.hpp"
#include "vorn/interface.hpp"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

// A port that takes nothing for the whole limit is stuck (a stopped peer, a
// USB adapter refusing data). Any progress restarts the limit, so a slow line
// is never cut.
void write_frame(const detail::SerialPort& port, const uint8_t* data, std::size_t n) {
    const auto limit = detail::serial_timeout;
    auto last_progress = Clock::now();
    while (n > 0) {
        const auto left = limit - (Clock::now() - last_progress);
        if (left <= left.zero()) detail::fail_stalled_output(port, limit, "the port took no output");
        const std::size_t done = detail::write_some(port, data, n, left);
        if (done == 0) continue;
        last_progress = Clock::now();
        data += done;
        n -= done;
    }
}

// Reads until at least `need` bytes are in, taking up to `room`; the deadline
// is checked before every read.
std::size_t read_at_least(const detail::SerialPort& port, uint8_t* out, std::size_t room, std::size_t need,
                          detail::ResponseDeadline& deadline) {
    std::size_t have = 0;
    while (have < need)
        have += detail::read_some(port, out + have, need - have, room - have, deadline.remaining());
    return have;
}

// Sends the probe and drops every byte up to the end of its answer. Reads
// ask for no more than can still belong to it, so nothing after it is taken;
// what the device sent after that answer (a copy of it, noise) is then as
// stale as what came before, and goes as before every request.
void resync(const detail::SerialPort& port, const detail::Probe& probe) {
    write_frame(port, probe.request.data(), probe.request.size());
    detail::clear_errors(port);
    detail::ResponseDeadline deadline(port);
    detail::AnswerScan scan(probe.answer);
    uint8_t buf[64];
    for (;;) {
        std::chrono::nanoseconds left;
        try {
            left = deadline.remaining();
        } catch (const std::runtime_error& e) {
            throw detail::CausedError(e.what(), ETIMEDOUT, "no answer to the echo that resynchronises the link",
                                      port.path);
        }
        const std::size_t want = std::min(scan.still_needed(), sizeof buf);
        const std::size_t got = detail::read_some(port, buf, want, want, left);
        if (scan.feed(buf, got)) break;
    }
    detail::purge_input(port);
}

}  // namespace

Response UARTInterface::send_request(Request req) {
    std::lock_guard<std::mutex> lock(exchange_mutex);
    check_request(req, "request payload size too large");
    const detail::SerialPort port{handle_, path_, baud_, socket_.get()};

    // Input already queued can only be stale: dropping it is cheap and spares
    // a resync the reading of it.
    detail::purge_input(port);
    detail::ExchangeStep step(out_of_step_, [&port](const detail::Probe& probe) { resync(port, probe); });

    tx_.resize(request_header_size + req.payload.size());
    encode_header(req.header, tx_.data());
    if (!req.payload.empty()) std::memcpy(tx_.data() + request_header_size, req.payload.data(), req.payload.size());
    write_frame(port, tx_.data(), tx_.size());
    detail::clear_errors(port);

    detail::ResponseDeadline deadline(port);
    // Room for the largest frame, so that header and payload usually come in
    // with one read. Bytes past the frame can only be a faulty device's: the
    // link is then out of step.
    rx_.resize(response_header_size + resp_max_size);
    uint8_t* const rx = rx_.data();
    std::size_t have = read_at_least(port, rx, rx_.size(), response_header_size, deadline);
    const std::size_t announced = get_le16(rx + 2);
    // A refusal without payload is a whole answer; one with a payload leaves
    // it unread on the line.
    if (announced == 0 && have == response_header_size) step.answered();
    Response resp;
    resp.header = check_response_header(rx);
    const std::size_t frame = response_header_size + resp.header.payload_len;
    if (have < frame) have += read_at_least(port, rx + have, rx_.size() - have, frame - have, deadline);
    if (have == frame) step.answered();
    resp.payload.assign(rx + response_header_size, rx + frame);
    return resp;
}

}  // namespace vorn
