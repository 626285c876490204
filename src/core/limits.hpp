// The size-limit handshake that every transport's factory runs on a new link.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "vorn/device.hpp"
#include "vorn/interface.hpp"

namespace vorn::detail {

// Smallest request and response limit a usable device may report.
inline constexpr std::size_t min_packet_size = 128;

// Asks the device for both limits and stores each in `transport` as reported,
// before refusing one below min_packet_size. The first query runs with the
// starting limits of 128.
inline void store_limits(const Device& dev, Interface& transport) {
    transport.req_max_size = dev.req_max_size();
    if (transport.req_max_size < min_packet_size) throw std::runtime_error("maximum packet size too small");
    transport.resp_max_size = dev.resp_max_size();
    if (transport.resp_max_size < min_packet_size) throw std::runtime_error("maximum packet size too small");
}

// A Device on a freshly opened transport, with the device's limits in place.
// On a failure the Device is dropped on the way out, which closes the transport.
inline Device device_with_limits(std::shared_ptr<Interface> iface) {
    Interface& transport = *iface;
    Device dev(std::move(iface));
    store_limits(dev, transport);
    return dev;
}

}  // namespace vorn::detail
