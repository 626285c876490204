// Built instead of usb.cpp when the build leaves USB out (VORN_USB=OFF): the
// USB transport cannot exist, so discovery says so rather than blaming libusb.
#include <stdexcept>

#include "vorn/interface.hpp"

namespace vorn {

// Discovery fails before any USBInterface could be made, so only what the
// class's virtual table needs is defined here.
USBInterface::~USBInterface() = default;

Response USBInterface::send_request(Request) {
    throw std::runtime_error("USB transfer request failed");
}

std::string USBInterface::identity() const { return {}; }

std::vector<Device> USBInterface::list_devices() { throw std::runtime_error("vorn was built without USB support"); }

}  // namespace vorn
