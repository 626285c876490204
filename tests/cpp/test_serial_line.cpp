// Reads a tty's output rate through termios2, which cannot share a translation
// unit with <termios.h> (that <pty.h> brings into the serial tests).
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vorn::test {

long tty_rate(int fd) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<long>(t.c_ospeed);
}

}  // namespace vorn::test
