// Built instead of usb.cpp when libusb-1.0 was not found at build time: the
// USB transport cannot exist, so discovery fails as libusb initialisation
// would.
#include <stdexcept>

#include "vorn/interface.hpp"

namespace vorn {

USBInterface::USBInterface(libusb_device_handle* handle, int interface_number, int max_packet_size,
                           uint8_t ep_out, uint8_t ep_in)
    : handle_(handle),
      interface_number_(interface_number),
      max_packet_size_(max_packet_size),
      ep_out_(ep_out),
      ep_in_(ep_in) {}

USBInterface::~USBInterface() = default;

Response USBInterface::send_request(Request) {
    throw std::runtime_error("USB transfer request failed");
}

std::vector<Device> USBInterface::list_devices() { throw std::runtime_error("libusb failed init"); }

}  // namespace vorn
