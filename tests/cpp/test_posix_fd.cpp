// Descriptors made by the socket layer and vorn-serve's relay are closed on
// exec, both where the system takes the flag in the call and where (Apple)
// it is set right after.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix_fd.hpp"

namespace vorn::detail::posix {
namespace {

bool closed_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A listening socket on a free loopback port and a client connected to it.
struct Loopback {
    int listener = -1, client = -1;
    Loopback() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no loopback listener");
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0)
            throw std::runtime_error("no loopback connection");
    }
    ~Loopback() {
        ::close(client);
        ::close(listener);
    }
};

struct Case {
    std::string name;
    // Makes the descriptors under test; the caller closes them.
    std::function<std::vector<int>(Loopback&)> make;
};

std::vector<int> pipe_of(int (*make)(int[2])) {
    int fds[2] = {-1, -1};
    if (make(fds) != 0) return {};
    return {fds[0], fds[1]};
}

TEST(PosixFd, EveryDescriptorIsClosedOnExec) {
    const std::vector<Case> cases = {
        {"socket_cloexec", [](Loopback&) { return std::vector<int>{socket_cloexec(AF_INET, SOCK_STREAM, 0)}; }},
        {"accept_cloexec",
         [](Loopback& l) { return std::vector<int>{accept_cloexec(l.listener, nullptr, nullptr)}; }},
        {"pipe_cloexec", [](Loopback&) { return pipe_of(pipe_cloexec); }},
        {"socket, then with_cloexec",
         [](Loopback&) { return std::vector<int>{with_cloexec(::socket(AF_INET, SOCK_STREAM, 0))}; }},
        {"accept, then with_cloexec",
         [](Loopback& l) { return std::vector<int>{with_cloexec(::accept(l.listener, nullptr, nullptr))}; }},
        {"pipe_then_cloexec", [](Loopback&) { return pipe_of(pipe_then_cloexec); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback loop;
        const auto fds = c.make(loop);
        ASSERT_FALSE(fds.empty());
        for (const int fd : fds) {
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_TRUE(closed_on_exec(fd));
            ::close(fd);
        }
    }
}

TEST(PosixFd, FailuresKeepTheirErrno) {
    errno = EMFILE;
    EXPECT_EQ(with_cloexec(-1), -1);
    EXPECT_EQ(errno, EMFILE);

    // A descriptor that is not open: fcntl fails and its errno is kept.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(with_cloexec(fds[0]), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PosixFd, PipeThenCloexecCarriesData) {
    int fds[2];
    ASSERT_EQ(pipe_then_cloexec(fds), 0);
    ASSERT_EQ(::write(fds[1], "v", 1), 1);
    char got = 0;
    EXPECT_EQ(::read(fds[0], &got, 1), 1);
    EXPECT_EQ(got, 'v');
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace vorn::detail::posix
