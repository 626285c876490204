// Descriptors that a program started by exec never inherits, and sends that
// never raise SIGPIPE, on every POSIX system. Linux and the BSDs take the
// flags in the call itself; Apple has no SOCK_CLOEXEC, accept4, pipe2 or
// MSG_NOSIGNAL, so there the flag is set right after the call (and
// SO_NOSIGPIPE, set by sock::tune, keeps SIGPIPE away). The after-the-call
// forms are compiled everywhere so that they are tested here too.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::detail::posix {

#if defined(MSG_NOSIGNAL)
inline constexpr int send_nosignal = MSG_NOSIGNAL;
#else
inline constexpr int send_nosignal = 0;
#endif

// The descriptor back, or -1 with errno set and nothing left open.
inline int with_cloexec(int fd) {
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

inline int pipe_then_cloexec(int fds[2]) {
    if (::pipe(fds) != 0) return -1;
    if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) return 0;
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return -1;
}

// Each returns the descriptor, or -1 with errno set.
inline int socket_cloexec(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
    return with_cloexec(::socket(family, type, protocol));
#endif
}

inline int accept_cloexec(int fd, sockaddr* addr, socklen_t* len) {
#if defined(SOCK_CLOEXEC)
    return ::accept4(fd, addr, len, SOCK_CLOEXEC);
#else
    return with_cloexec(::accept(fd, addr, len));
#endif
}

// 0 on success, else -1 with errno set and nothing left open.
inline int pipe_cloexec(int fds[2]) {
#if defined(SOCK_CLOEXEC)
    return ::pipe2(fds, O_CLOEXEC);
#else
    return pipe_then_cloexec(fds);
#endif
}

}  // namespace vorn::detail::posix
