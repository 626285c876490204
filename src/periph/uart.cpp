// Filled in with the uart commands.
#include "vorn/device.hpp"
