// Filled in with the spi commands.
#include "vorn/device.hpp"
