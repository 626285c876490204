// Filled in with the can commands.
#include "vorn/device.hpp"
