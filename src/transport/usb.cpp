// USB transport and discovery over libusb-1.0's default context.
#include <libusb.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>

#include "usb_frame.hpp"
#include "vorn/interface.hpp"

namespace vorn {

namespace {

constexpr unsigned int transfer_timeout_ms = 3000;
// A late answer is already queued on the IN endpoint when the next exchange
// starts, so a short wait is enough to tell "stale data" from "quiet".
constexpr unsigned int drain_timeout_ms = 50;
constexpr std::size_t min_packet_limit = 128;
constexpr char interface_string[] = "VORN USB";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool is_in(const libusb_endpoint_descriptor& ep) { return (ep.bEndpointAddress & 0x80) != 0; }

bool is_bulk(const libusb_endpoint_descriptor& ep) {
    return (ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK;
}

// The descriptor tests of a bridge interface; the string is checked after
// opening the device.
bool looks_like_bridge(const libusb_interface_descriptor& alt) {
    return alt.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC && alt.bAlternateSetting == 0 &&
           alt.bNumEndpoints == 2 && alt.iInterface != 0 && is_bulk(alt.endpoint[0]) &&
           is_bulk(alt.endpoint[1]) && is_in(alt.endpoint[0]) != is_in(alt.endpoint[1]);
}

struct ConfigFree {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
struct ListFree {
    void operator()(libusb_device** l) const { libusb_free_device_list(l, 1); }
};

// Both limits from the device, each refused below 128. The values are stored
// before the check, as the device reported them.
void query_limits(const Device& dev, Interface& iface) {
    iface.req_max_size = dev.req_max_size();
    if (iface.req_max_size < min_packet_limit) fail("maximum packet size too small");
    iface.resp_max_size = dev.resp_max_size();
    if (iface.resp_max_size < min_packet_limit) fail("maximum packet size too small");
}

}  // namespace

USBInterface::USBInterface(libusb_device_handle* handle, int interface_number, int max_packet_size,
                           uint8_t ep_out, uint8_t ep_in)
    : handle_(handle),
      interface_number_(interface_number),
      max_packet_size_(max_packet_size),
      ep_out_(ep_out),
      ep_in_(ep_in) {}

USBInterface::~USBInterface() {
    libusb_release_interface(handle_, interface_number_);
    libusb_close(handle_);
}

// Discards whatever the device still sends for an exchange that already
// failed, until the IN endpoint stays quiet. Bounded by one transfer time-out
// so that a device that never stops talking cannot hold the exchange forever;
// the flag then stays set and the next exchange tries again.
void USBInterface::drain_stale_in() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(transfer_timeout_ms);
    const int len = static_cast<int>(in_buf_.size());
    while (std::chrono::steady_clock::now() < deadline) {
        int got = 0;
        const int r = libusb_bulk_transfer(handle_, ep_in_, in_buf_.data(), len, &got, drain_timeout_ms);
        if (r == LIBUSB_ERROR_TIMEOUT && got == 0) {
            drain_in_ = false;
            return;
        }
        // Data (possibly more than fits) was discarded: look again. Any other
        // error is left for the exchange itself to report.
        if (r != 0 && r != LIBUSB_ERROR_OVERFLOW && r != LIBUSB_ERROR_TIMEOUT) return;
    }
}

Response USBInterface::send_request(Request req) {
    std::lock_guard<std::mutex> lock(exchange_mutex);
    check_request(req, "request payload size bad");

    // Limits are fixed once discovery has stored them, so these grow at most
    // a few times over the transport's life.
    if (out_buf_.size() < req_max_size + request_header_size) out_buf_.resize(req_max_size + request_header_size);
    if (in_buf_.size() != resp_max_size + response_header_size) in_buf_.resize(resp_max_size + response_header_size);

    if (drain_in_) drain_stale_in();

    const std::size_t frame_len = request_header_size + req.payload.size();
    encode_header(req.header, out_buf_.data());
    if (!req.payload.empty()) std::memcpy(out_buf_.data() + request_header_size, req.payload.data(), req.payload.size());

    int sent = 0;
    if (libusb_bulk_transfer(handle_, ep_out_, out_buf_.data(), static_cast<int>(frame_len), &sent,
                             transfer_timeout_ms) < 0) {
        fail("USB transfer request failed");
    }
    if (static_cast<std::size_t>(sent) != frame_len) fail("wrong USB transfer request length");

    // The device sees the end of a frame that fills whole packets only by a
    // following zero-length packet.
    if (max_packet_size_ != 0 && frame_len % static_cast<std::size_t>(max_packet_size_) == 0 &&
        libusb_bulk_transfer(handle_, ep_out_, nullptr, 0, nullptr, transfer_timeout_ms) < 0) {
        fail("USB transfer ZLP request failed");
    }

    // A short read can never look valid: payload_len + 4 is at least 4.
    std::memset(in_buf_.data(), 0, response_header_size);
    int got = 0;
    if (libusb_bulk_transfer(handle_, ep_in_, in_buf_.data(), static_cast<int>(in_buf_.size()), &got,
                             transfer_timeout_ms) < 0) {
        // The device may still answer: that answer must not be taken as the
        // next exchange's.
        drain_in_ = true;
        fail("USB transfer response failed");
    }
    return detail::usb_response(in_buf_.data(), static_cast<std::size_t>(got),
                                [this](const uint8_t* header) { return check_response_header(header); });
}

std::string USBInterface::identity() const {
    std::call_once(identity_once_, [this] {
        libusb_device* dev = libusb_get_device(handle_);
        std::string id("usb ");
        id += std::to_string(libusb_get_bus_number(dev));
        id += ':';
        id += std::to_string(libusb_get_device_address(dev));
        id += '.';
        id += std::to_string(interface_number_);
        libusb_device_descriptor desc{};
        unsigned char text[256];
        if (libusb_get_device_descriptor(dev, &desc) == 0 && desc.iSerialNumber != 0 &&
            libusb_get_string_descriptor_ascii(handle_, desc.iSerialNumber, text, sizeof text) > 0)
            id.append(" ").append(reinterpret_cast<const char*>(text));
        identity_ = std::move(id);
    });
    return identity_;
}

namespace {

// Interface steps for one device; appends a Device per claimed bridge
// interface. Skips what does not match or cannot be opened; only a failure of
// the repeated size queries escapes.
void scan_device(libusb_device* usb_dev, std::vector<Device>& found) {
    libusb_config_descriptor* raw_config = nullptr;
    if (libusb_get_active_config_descriptor(usb_dev, &raw_config) < 0) return;
    const std::unique_ptr<libusb_config_descriptor, ConfigFree> config(raw_config);

    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        if (!looks_like_bridge(alt)) continue;

        libusb_device_handle* handle = nullptr;
        if (libusb_open(usb_dev, &handle) < 0) return;
        unsigned char text[256];
        if (libusb_get_string_descriptor_ascii(handle, alt.iInterface, text, sizeof text) < 0) {
            libusb_close(handle);
            return;
        }
        if (std::strcmp(reinterpret_cast<const char*>(text), interface_string) != 0 ||
            libusb_claim_interface(handle, alt.bInterfaceNumber) < 0) {
            libusb_close(handle);
            continue;
        }

        const bool first_in = is_in(alt.endpoint[0]);
        const libusb_endpoint_descriptor& out = alt.endpoint[first_in ? 1 : 0];
        const libusb_endpoint_descriptor& in = alt.endpoint[first_in ? 0 : 1];
        std::shared_ptr<USBInterface> iface;
        try {
            iface = std::make_shared<USBInterface>(handle, alt.bInterfaceNumber, out.wMaxPacketSize,
                                                   out.bEndpointAddress, in.bEndpointAddress);
        } catch (...) {
            libusb_release_interface(handle, alt.bInterfaceNumber);
            libusb_close(handle);
            throw;
        }
        Device dev(iface);
        try {
            query_limits(dev, *iface);
        } catch (const std::runtime_error&) {
            // A device that lost track of the protocol gets one reset and one
            // more try. If the reset fails, dropping `dev` releases and closes.
            if (libusb_reset_device(handle) < 0) return;
            query_limits(dev, *iface);
        }
        found.push_back(std::move(dev));
    }
}

}  // namespace

std::vector<Device> USBInterface::list_devices() {
    if (libusb_init(nullptr) < 0) fail("libusb failed init");
    libusb_device** raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &raw_list);
    if (count < 0) {
        libusb_exit(nullptr);
        fail("libusb couldn't get device list");
    }
    const std::unique_ptr<libusb_device*, ListFree> list(raw_list);
    std::vector<Device> found;
    for (ssize_t i = 0; i < count; ++i) scan_device(raw_list[i], found);
    return found;
}

}  // namespace vorn
