#include "resync.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "command.hpp"
#include "vorn/device.hpp"
#include "vorn/protocol.hpp"

namespace vorn::detail {

namespace {

// 64 random bits. The counter keeps tokens of one process apart even where
// the system has no random source to offer and only the clock is left.
uint64_t token_bits() {
    static std::atomic<uint64_t> counter{0};
    uint64_t bits = counter.fetch_add(0x9E3779B97F4A7C15u, std::memory_order_relaxed);
    try {
        std::random_device source;
        bits ^= (static_cast<uint64_t>(source()) << 32) ^ source();
    } catch (const std::exception&) {
        bits ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return bits;
}

}  // namespace

Probe fresh_probe() {
    uint8_t token[resync_token_size];
    const uint64_t bits = token_bits();
    static_assert(sizeof token == sizeof bits);
    std::memcpy(token, &bits, sizeof token);

    Probe p;
    p.request.resize(request_header_size);
    encode_header(
        RequestHeader{static_cast<uint16_t>(InstID::METADATA), 0, MetadataFn::ECHO, static_cast<uint16_t>(sizeof token)},
        p.request.data());
    p.request.insert(p.request.end(), token, token + sizeof token);
    p.answer.resize(response_header_size);
    encode_header(ResponseHeader{0, static_cast<uint16_t>(sizeof token)}, p.answer.data());
    p.answer.insert(p.answer.end(), token, token + sizeof token);
    return p;
}

AnswerScan::AnswerScan(std::vector<uint8_t> answer) : answer_(std::move(answer)) {}

bool AnswerScan::feed(const uint8_t* data, std::size_t n) noexcept {
    const uint8_t* const a = answer_.data();
    for (std::size_t i = 0; i < n; ++i) {
        // The longest end of the stream that begins the answer, one byte on:
        // try the longest candidate first, then shorter ones (the answer is a
        // dozen bytes, so plain comparison is cheap enough).
        std::size_t k = matched_ + 1;
        while (k > 0) {
            // Candidate: the last k-1 matched bytes plus this one.
            if (a[k - 1] == data[i] && std::equal(a, a + k - 1, a + matched_ + 1 - k)) break;
            --k;
        }
        matched_ = k;
        if (matched_ == answer_.size()) return true;
    }
    return false;
}

}  // namespace vorn::detail
