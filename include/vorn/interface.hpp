// The transport contract and the two transports that implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/device.hpp"
#include "vorn/protocol.hpp"

struct libusb_device_handle;

namespace vorn {

namespace detail {
struct SocketLink;
}

// Abstract transport: moves one request frame to the device and brings back
// its response frame. Lives behind a std::shared_ptr shared by every Device
// that refers to it; the derived destructor closes the channel.
class Interface {
public:
    // Largest request payload the device accepts. 128 until a factory stores
    // the device's own answer; command methods read it to refuse oversized data
    // before anything is sent.
    std::size_t req_max_size = 128;
    // Largest response payload the device sends and the host accepts. 128 until
    // a factory stores the device's own answer.
    std::size_t resp_max_size = 128;

    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    virtual ~Interface() = default;

    // One complete exchange, blocking. Takes the exchange lock for its whole
    // duration, checks the request, transmits it, receives and checks the
    // response. Returns a Response whose retcode is 0 and whose payload holds
    // exactly payload_len (<= resp_max_size) bytes, or throws
    // std::runtime_error with a fixed message. A throw leaves the transport
    // usable and the lock free.
    virtual Response send_request(Request req) = 0;

    // Which channel this is, for traces and session recordings: the port's
    // path, or "usb BUS:ADDRESS.INTERFACE" and the device's USB serial number.
    virtual std::string identity() const { return {}; }

protected:
    Interface() = default;

    // Held by send_request for a whole exchange, every wait for the device
    // included, so exchanges on one transport never interleave.
    std::mutex exchange_mutex;

    // The request check shared by every transport: throws
    // std::runtime_error(message) when payload_len exceeds req_max_size or
    // differs from the payload's size.
    void check_request(const Request& req, const char* message) const;

    // Decodes the 4 response-header bytes and checks them: a nonzero retcode,
    // or a payload_len above resp_max_size, throws "bad response " followed by
    // the retcode as a signed decimal number.
    ResponseHeader check_response_header(const uint8_t* bytes) const;
};

// Serial-port transport. The platform layer (POSIX or Win32) is chosen by the
// build; both implement this same class. A port named socket://HOST:PORT is a
// TCP connection to a server in front of a bridge (vorn-serve), driven by
// the same exchange.
class UARTInterface final : public Interface {
public:
#ifdef _WIN32
    using native_handle_type = void*;  // HANDLE
#else
    using native_handle_type = int;    // file descriptor
#endif

    // Opens and configures the port (raw 8N1 at `baud`, no flow control,
    // non-waiting reads) and purges it. Throws on any failure, with the port
    // closed again.
    UARTInterface(std::string port, int baud);
    ~UARTInterface() override;

    // The serial exchange: the whole response must arrive within 2 s of the
    // end of the request write, measured on the steady clock.
    Response send_request(Request req) override;

    // Opens `port` at `baud`, asks the device for its size limits and returns a
    // Device on the new transport. Limits below 128 are refused with
    // "maximum packet size too small" and the port is closed again.
    static Device get_device(std::string port, int baud);

    std::string identity() const override { return path_; }

private:
    native_handle_type handle_;
    // The port's path as given, for the cause of a failed system call.
    std::string path_;
    // Bits per second; Win32 gives each write the time its bytes take.
    int baud_ = 0;
#ifndef _WIN32
    // The process that claimed the port: a forked child's copy must not give
    // up its parent's claim.
    long owner_pid_ = 0;
#endif
    // The connection, for socket://HOST:PORT; handle_ is unused then.
    std::unique_ptr<detail::SocketLink> socket_;
    // Frame buffers reused by every exchange (guarded by the exchange lock).
    std::vector<uint8_t> tx_;
    std::vector<uint8_t> rx_;
};

// USB transport over a vendor-specific interface with one bulk OUT and one
// bulk IN endpoint, through libusb's default context.
class USBInterface final : public Interface {
public:
    // Takes ownership of an open handle whose interface `interface_number` is
    // already claimed.
    USBInterface(libusb_device_handle* handle, int interface_number, int max_packet_size,
                 uint8_t ep_out, uint8_t ep_in);
    // Releases the claimed interface and closes the handle, in the process
    // that claimed it only.
    ~USBInterface() override;

    // One bulk OUT transfer of the frame (plus a zero-length packet when the
    // frame length is a multiple of the OUT endpoint's packet size), then one
    // bulk IN transfer of resp_max_size + 4 bytes; 3000 ms time-out each.
    // A zero-length IN transfer is skipped within the same time-out.
    Response send_request(Request req) override;

    // Every interface on the bus that presents "VORN USB", claimed and with
    // the device's limits in place, in discovery order.
    static std::vector<Device> list_devices();

    // Bus, address and interface, and the serial number string, which is
    // read from the device once, on first use.
    std::string identity() const override;

private:
    libusb_device_handle* handle_;
    int interface_number_;
    int max_packet_size_;
    uint8_t ep_out_;
    uint8_t ep_in_;
    // Only this process may release the claim: a forked child shares it.
    int owner_pid_ = 0;
    // "usb:BUS:ADDRESS", for the cause of a failure.
    std::string name_;
    // Set while an exchange may have left part of an answer on the IN
    // endpoint; the next exchange then drains it before sending.
    bool stale_ = false;
    // Frame buffers reused by every exchange (guarded by the exchange lock).
    std::vector<uint8_t> out_buf_;
    std::vector<uint8_t> in_buf_;
    mutable std::once_flag identity_once_;
    mutable std::string identity_;

    void drain_stale_in();
};

}  // namespace vorn
