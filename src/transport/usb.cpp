// USB transport over libusb: written with the USB transport.
#include "vorn/interface.hpp"
