// Filled in with the lin commands.
#include "vorn/device.hpp"
