// POSIX serial layer: written with the serial transport.
#include "vorn/interface.hpp"
