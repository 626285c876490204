// USB transport and discovery over libusb-1.0's default context.
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.hpp"
#include "limits.hpp"
#include "resync.hpp"
#include "usb_frame.hpp"
#include "vorn/interface.hpp"

namespace vorn {

namespace {

constexpr char interface_string[] = "VORN USB";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

int errno_of(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
        case LIBUSB_ERROR_ACCESS: return EACCES;
        case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
        case LIBUSB_ERROR_BUSY: return EBUSY;
        case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
        case LIBUSB_ERROR_PIPE: return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED: return EINTR;
        case LIBUSB_ERROR_NO_MEM: return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED: return EOPNOTSUPP;
        default: return EIO;
    }
}

// Throws `message` with the libusb error as its cause; `device` names the
// device ("usb:BUS:ADDRESS") and is empty before one is known; `during`, if
// given, says what the transfer was for.
[[noreturn]] void fail_usb(const char* message, int libusb_error, const std::string& device = {},
                           const char* during = nullptr) {
    std::string reason = std::string(libusb_error_name(libusb_error)) + ": " + libusb_strerror(libusb_error);
    if (during != nullptr) reason.append("; ").append(during);
    if (libusb_error == LIBUSB_ERROR_ACCESS) {
        reason += "; for access without root, copy udev/70-vorn.rules to /etc/udev/rules.d/ and replug the bridge";
    }
    throw detail::CausedError(message, errno_of(libusb_error), std::move(reason), device);
}

std::string device_name(libusb_device* dev) {
    char name[16];
    std::snprintf(name, sizeof name, "usb:%03u:%03u", libusb_get_bus_number(dev), libusb_get_device_address(dev));
    return name;
}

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

using Clock = std::chrono::steady_clock;

// One IN transfer that ends by `deadline`: the libusb result, with the bytes
// moved in `got`.
int transfer_in(libusb_device_handle* handle, uint8_t ep, std::vector<uint8_t>& buf, Clock::time_point deadline,
                int& got) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    got = 0;
    // libusb takes a time-out of 0 as "wait for ever".
    if (left.count() <= 0) return LIBUSB_ERROR_TIMEOUT;
    return libusb_bulk_transfer(handle, ep, buf.data(), static_cast<int>(buf.size()), &got,
                                static_cast<unsigned int>(left.count()));
}

// The IN transfer of one response; returns the bytes moved. A device ends an
// answer that fills whole packets with a zero-length packet, which may still
// be queued from the previous exchange: never a response, so read on.
std::size_t read_response(libusb_device_handle* handle, uint8_t ep, std::vector<uint8_t>& buf,
                          const std::string& device) {
    const auto deadline = Clock::now() + detail::usb_timeout;
    std::memset(buf.data(), 0, response_header_size);
    for (;;) {
        int got = 0;
        const int r = transfer_in(handle, ep, buf, deadline, got);
        if (r < 0) fail_usb("USB transfer response failed", r, device);
        if (got > 0) return static_cast<std::size_t>(got);
    }
}

// How long a device that has nothing more to send stays silent before the
// host believes it: a transfer it holds ready comes within a few
// microframes.
constexpr std::chrono::milliseconds ready_wait{10};

// Reads and drops the transfers the device holds ready, until one does not
// come within ready_wait or the deadline has passed. A failure is left to
// the next transfer to meet.
void drop_ready_transfers(libusb_device_handle* handle, uint8_t ep, std::vector<uint8_t>& buf,
                          Clock::time_point deadline) {
    for (;;) {
        int got = 0;
        const int r = transfer_in(handle, ep, buf, std::min(deadline, Clock::now() + ready_wait), got);
        if (got == 0 && r != 0 && r != LIBUSB_ERROR_OVERFLOW) return;
    }
}

}  // namespace

USBInterface::USBInterface(libusb_device_handle* handle, int interface_number, int max_packet_size,
                           uint8_t ep_out, uint8_t ep_in)
    : handle_(handle),
      interface_number_(interface_number),
      max_packet_size_(max_packet_size),
      ep_out_(ep_out),
      ep_in_(ep_in),
      owner_pid_(getpid()),
      name_(device_name(libusb_get_device(handle))) {}

USBInterface::~USBInterface() {
    // A forked child shares the parent's open device and its claim: releasing
    // or closing here would take the interface from the parent.
    if (getpid() != owner_pid_) return;
    libusb_release_interface(handle_, interface_number_);
    libusb_close(handle_);
}

void USBInterface::send_frame(std::size_t frame_len) {
    const auto timeout_ms = static_cast<unsigned int>(detail::usb_timeout.count());
    int sent = 0;
    const int r = libusb_bulk_transfer(handle_, ep_out_, out_buf_.data(), static_cast<int>(frame_len), &sent, timeout_ms);
    if (r < 0) fail_usb("USB transfer request failed", r, name_);
    if (static_cast<std::size_t>(sent) != frame_len) fail("wrong USB transfer request length");

    // The device sees the end of a frame that fills whole packets only by a
    // following zero-length packet.
    if (max_packet_size_ != 0 && frame_len % static_cast<std::size_t>(max_packet_size_) == 0) {
        const int z = libusb_bulk_transfer(handle_, ep_out_, nullptr, 0, nullptr, timeout_ms);
        if (z < 0) fail_usb("USB transfer ZLP request failed", z, name_);
    }
}

// Each response is one transfer, so stale answers, their pieces and
// zero-length packets mostly come as transfers of their own before the
// probe's answer; the transfers are searched as one stream all the same. The
// probe's answer must come within one transfer time-out. What the device
// sent after it is as stale as what came before: the rest of its transfer
// goes with it, and transfers the device holds ready after it are dropped.
void USBInterface::resync(const detail::Probe& probe) {
    std::copy(probe.request.begin(), probe.request.end(), out_buf_.begin());
    send_frame(probe.request.size());
    const auto deadline = Clock::now() + detail::usb_timeout;
    detail::AnswerScan scan(probe.answer);
    for (;;) {
        int got = 0;
        const int r = transfer_in(handle_, ep_in_, in_buf_, deadline, got);
        // A transfer longer than any answer is stale too.
        if (r == LIBUSB_ERROR_OVERFLOW) continue;
        if (r < 0)
            fail_usb("USB transfer response failed", r, name_, "no answer to the echo that resynchronises the link");
        if (scan.feed(in_buf_.data(), static_cast<std::size_t>(got))) break;
    }
    drop_ready_transfers(handle_, ep_in_, in_buf_, deadline);
}

Response USBInterface::send_request(Request req) {
    std::lock_guard<std::mutex> lock(exchange_mutex);
    check_request(req, "request payload size bad");

    // Limits are fixed once discovery has stored them, so these grow at most
    // a few times over the transport's life.
    if (out_buf_.size() < req_max_size + request_header_size) out_buf_.resize(req_max_size + request_header_size);
    if (in_buf_.size() != resp_max_size + response_header_size) in_buf_.resize(resp_max_size + response_header_size);

    detail::ExchangeStep step(out_of_step_, [this](const detail::Probe& probe) { resync(probe); });

    const std::size_t frame_len = request_header_size + req.payload.size();
    encode_header(req.header, out_buf_.data());
    if (!req.payload.empty()) std::memcpy(out_buf_.data() + request_header_size, req.payload.data(), req.payload.size());
    send_frame(frame_len);

    const std::size_t got = read_response(handle_, ep_in_, in_buf_, name_);
    return detail::usb_response(in_buf_.data(), got, [this, &step](const uint8_t* header) {
        // One transfer of exactly one frame is the whole answer, accepted or
        // refused; anything else may be part of one.
        step.answered();
        return check_response_header(header);
    });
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

// Appends a Device per bridge interface of `usb_dev` that it could claim. A
// device that cannot be opened is skipped; only a failed retry of the size
// queries escapes.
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
            detail::store_limits(dev, *iface);
        } catch (const std::runtime_error&) {
            // A device that lost track of the protocol gets one reset and one
            // more try. If the reset fails, dropping `dev` releases and closes.
            if (libusb_reset_device(handle) < 0) return;
            detail::store_limits(dev, *iface);
        }
        found.push_back(std::move(dev));
    }
}

}  // namespace

std::vector<Device> USBInterface::list_devices() {
    const int r = libusb_init(nullptr);
    if (r < 0) fail_usb("libusb failed init", r);
    libusb_device** raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &raw_list);
    if (count < 0) {
        libusb_exit(nullptr);
        fail_usb("libusb couldn't get device list", static_cast<int>(count));
    }
    const std::unique_ptr<libusb_device*, ListFree> list(raw_list);
    std::vector<Device> found;
    for (ssize_t i = 0; i < count; ++i) scan_device(raw_list[i], found);
    return found;
}

}  // namespace vorn
