// The Device command pattern and the metadata commands.
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "command.hpp"
#include "vorn/device.hpp"
#include "vorn/interface.hpp"
#include "vorn/observer.hpp"

namespace vorn {

using detail::expect_length;
using detail::MetadataFn;
using detail::PayloadBuilder;

namespace {

std::atomic<ExchangeObserver*> exchange_observer{nullptr};
// Held shared while an observer is called and exclusively while one is
// swapped, so that once set_exchange_observer has returned, nothing calls
// the observer it replaced: an exchange in flight then tells the one in
// place when it ends, or none.
std::shared_mutex observer_calls;

#ifndef VORN_NO_EXCHANGE_OBSERVER
void tell_observer(const Exchange& ex) noexcept {
    const std::shared_lock<std::shared_mutex> calling(observer_calls);
    if (ExchangeObserver* observer = exchange_observer.load(std::memory_order_acquire)) observer->on_exchange(ex);
}

// The exchange with the observer told: the request is kept for it (the
// transport consumes its own copy), and a failure is reported before it goes
// on to the caller unchanged.
Response observed_exchange(Interface& iface, Request req) {
    const auto started = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    try {
        Response resp = iface.send_request(req);
        tell_observer({iface, req, &resp, nullptr, started, std::chrono::steady_clock::now() - t0});
        return resp;
    } catch (const std::exception& e) {
        tell_observer({iface, req, nullptr, e.what(), started, std::chrono::steady_clock::now() - t0});
        throw;
    }
}
#endif

}  // namespace

ExchangeObserver* set_exchange_observer(ExchangeObserver* observer) noexcept {
    const std::unique_lock<std::shared_mutex> swapping(observer_calls);
    return exchange_observer.exchange(observer);
}

Device::Device(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}

std::vector<uint8_t> Device::exchange(InstID kind, int idx, uint16_t fn,
                                      std::vector<uint8_t> payload) const {
    Request req;
    req.header.periph_id = static_cast<uint16_t>(kind);
    req.header.periph_idx = static_cast<uint16_t>(idx);
    req.header.periph_fn = fn;
    // Callers keep variable data within req_max_size, which the device reports
    // in 16 bits; a payload that still does not fit is refused by the
    // transport's own check rather than sent with a truncated length.
    req.header.payload_len = static_cast<uint16_t>(payload.size());
    req.payload = std::move(payload);
#ifndef VORN_NO_EXCHANGE_OBSERVER
    if (exchange_observer.load(std::memory_order_acquire) != nullptr)
        return observed_exchange(*iface_, std::move(req)).payload;
#endif
    return iface_->send_request(std::move(req)).payload;
}

void Device::check_data_size(std::size_t n) const {
    if (n > iface_->req_max_size) throw std::runtime_error("data too long");
}

std::string Device::serial() const {
    auto p = exchange(InstID::METADATA, 0, MetadataFn::SERIAL, {});
    return std::string(p.begin(), p.end());
}

int Device::num_inst(InstID kind) const {
    auto p = exchange(InstID::METADATA, 0, MetadataFn::NUM_INST,
                      PayloadBuilder().u16(static_cast<uint32_t>(kind)).take());
    expect_length(p, 2);
    return get_le16(p.data());
}

std::string Device::echo(std::string data) const {
    check_data_size(data.size());
    auto p = exchange(InstID::METADATA, 0, MetadataFn::ECHO, std::vector<uint8_t>(data.begin(), data.end()));
    return std::string(p.begin(), p.end());
}

std::size_t Device::req_max_size() const {
    auto p = exchange(InstID::METADATA, 0, MetadataFn::REQ_MAX, {});
    expect_length(p, 2);
    return get_le16(p.data());
}

std::size_t Device::resp_max_size() const {
    auto p = exchange(InstID::METADATA, 0, MetadataFn::RESP_MAX, {});
    expect_length(p, 2);
    return get_le16(p.data());
}

std::vector<uint8_t> Device::custom(std::vector<uint8_t> data) const {
    check_data_size(data.size());
    return exchange(InstID::METADATA, 0, MetadataFn::CUSTOM, std::move(data));
}

}  // namespace vorn
