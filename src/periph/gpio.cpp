// Filled in with the gpio commands.
#include "vorn/device.hpp"
