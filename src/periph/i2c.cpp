// Filled in with the i2c commands.
#include "vorn/device.hpp"
