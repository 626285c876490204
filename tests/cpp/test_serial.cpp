// The serial transport on a real kernel pty pair: the transport drives the
// slave side as its serial port, and each test plays the device on the master
// side in a native thread.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errors.hpp"
#include "scripted_interface.hpp"
#include "serial_common.hpp"
#include "serial_wait.hpp"
#include "vorn/interface.hpp"

namespace vorn::test {
long tty_rate(int fd);  // test_serial_line.cpp
// fake_output_queue.cpp: what TIOCOUTQ reports while armed.
void fake_output_queue(std::size_t bytes, double bytes_per_second, std::size_t stall_at_bytes);
void real_output_queue();
}

using namespace vorn;
using namespace std::chrono_literals;
using vorn::test::Bytes;
using vorn::test::error_of;
using vorn::test::request_frame;
using vorn::test::response_frame;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

Request make_request(uint16_t fn, const Bytes& payload) {
    Request req;
    req.header = {0, 0, fn, static_cast<uint16_t>(payload.size())};
    req.payload = payload;
    return req;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The device end of a pty pair. The test keeps a descriptor of the slave too,
// to look at the state of the tty that the transport configured.
class PtyDevice {
public:
    PtyDevice() {
        char name[256];
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        path_ = name;
    }
    ~PtyDevice() {
        join();
        if (master_ >= 0) ::close(master_);
        ::close(slave_);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& path() const { return path_; }
    int slave() const { return slave_; }

    // Runs the device's side of the conversation in its own thread.
    void run(std::function<void(PtyDevice&)> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                script(*this);
            } catch (...) {
                error_ = std::current_exception();
            }
        });
    }

    // Waits for the script to end; a script that threw fails the test.
    void join() {
        if (thread_.joinable()) thread_.join();
        if (!error_) return;
        try {
            std::rethrow_exception(std::exchange(error_, nullptr));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "device script: " << e.what();
        }
    }

    Bytes read(std::size_t n, std::chrono::milliseconds wait = 5s) {
        Bytes out(n);
        std::size_t have = 0;
        const auto until = Clock::now() + wait;
        while (have < n) {
            pollfd p{master_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("device: no request bytes");
            const ssize_t got = ::read(master_, out.data() + have, n - have);
            if (got <= 0) throw std::runtime_error("device: read failed");
            have += static_cast<std::size_t>(got);
        }
        return out;
    }

    // One whole request frame, as it came over the wire.
    Bytes read_request() {
        Bytes frame = read(request_header_size);
        const Bytes payload = read(get_le16(&frame[6]));
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }

    // The echo with which the host resynchronises a link after a failure;
    // returns its token.
    Bytes read_probe() {
        const Bytes frame = read_request();
        if (get_le16(&frame[0]) != 0 || get_le16(&frame[4]) != 2) throw std::runtime_error("device: no echo");
        return Bytes(frame.begin() + request_header_size, frame.end());
    }

    // Answers that echo as a bridge does: its payload back.
    void answer_echo() { send(response_frame(read_probe())); }

    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("device: write failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // True when nothing more arrives from the host within `wait`.
    bool quiet(std::chrono::milliseconds wait) {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    // Reads and drops whatever the host has sent, until it stays quiet.
    std::size_t drain() {
        std::size_t dropped = 0;
        uint8_t buf[4096];
        while (!quiet(50ms)) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            dropped += static_cast<std::size_t>(n);
        }
        return dropped;
    }

    void hang_up() { ::close(std::exchange(master_, -1)); }

    // Waits until at least n bytes sent by the device sit unread in the
    // transport's input queue.
    bool host_has_queued(int n) const {
        for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
            int queued = 0;
            if (::ioctl(slave_, FIONREAD, &queued) == 0 && queued >= n) return true;
        }
        return false;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::exception_ptr error_;
};

class Serial : public ::testing::Test {
protected:
    PtyDevice dev;

    std::unique_ptr<UARTInterface> open(int baud = 115200) {
        return std::make_unique<UARTInterface>(dev.path(), baud);
    }
};

// Names the instances of a table-driven test after their case, and prints
// the case by that name.
const auto by_name = [](const auto& test) { return std::string(test.param.name); };
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(Serial, ConfiguresRawLineWithNonWaitingReads) {
    // openpty hands out a cooked tty (echo, canonical input, CR/LF mapping,
    // XON/XOFF); the transport must leave none of it.
    auto port = open();
    termios t{};
    ASSERT_EQ(::tcgetattr(dev.slave(), &t), 0);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL), CS8 | CREAD | CLOCAL);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

termios line_of(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) throw std::runtime_error("tcgetattr");
    return t;
}

bool same_line(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// A port is left as it was found: a terminal probed by mistake keeps working.
TEST_F(Serial, ClosingRestoresTheLineAsFound) {
    termios cooked = line_of(dev.slave());
    ::cfsetspeed(&cooked, B38400);
    ASSERT_EQ(::tcsetattr(dev.slave(), TCSANOW, &cooked), 0);
    {
        auto port = open(1000000);
        EXPECT_FALSE(same_line(line_of(dev.slave()), cooked));
    }
    EXPECT_TRUE(same_line(line_of(dev.slave()), cooked));
}

class SerialRate : public Serial, public ::testing::WithParamInterface<int> {};

TEST_P(SerialRate, TakesAnyRateTheDriverAccepts) {
    auto port = open(GetParam());
    EXPECT_EQ(vorn::test::tty_rate(dev.slave()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialRate, ::testing::Values(9600, 115200, 250000, 1000000, 3000000));

// Every failed open reports itself and leaves nothing behind: no descriptor,
// no lock, no exclusive claim on the port.
struct OpenFailure {
    const char* name;
    std::string port;  // "{pty}" stands for the test's pty
    int baud;
    const char* message;
};

class SerialOpenFailure : public Serial, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(SerialOpenFailure, ThrowsAndLeaksNothing) {
    const OpenFailure& c = GetParam();
    std::string port = c.port;
    if (port.rfind("{pty}", 0) == 0) port.replace(0, 5, dev.path());
    const std::size_t fds = open_fd_count();
    const termios before = line_of(dev.slave());
    EXPECT_EQ(error_of([&] { UARTInterface u(port, c.baud); }), c.message);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(same_line(line_of(dev.slave()), before));
    EXPECT_NO_THROW(open());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialOpenFailure,
    ::testing::Values(
        OpenFailure{"missing_path", "/dev/vorn-no-such-port", 115200, "couldn't open COM port"},
        OpenFailure{"missing_bare_name", "vorn-no-such-port", 115200, "couldn't open COM port"},
        // Cut at the zero byte, this name would open the pty.
        OpenFailure{"zero_byte_in_name", std::string("{pty}\0x", 7), 115200, "couldn't open COM port"},
        OpenFailure{"not_a_tty", "/dev/null", 115200, "couldn't get COM state"},
        OpenFailure{"zero_baud", "{pty}", 0, "couldn't set COM state"},
        OpenFailure{"negative_baud", "{pty}", -115200, "couldn't set COM state"}),
    by_name);

TEST_F(Serial, BareNameMeansDeviceInDev) {
    const std::string name = "vorn-test-" + std::to_string(::getpid());
    const std::string link = "/dev/" + name;
    if (::symlink(dev.path().c_str(), link.c_str()) != 0) GTEST_SKIP() << "cannot create " << link;
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } unlink_later{link};

    UARTInterface port(name, 115200);
    dev.run([](PtyDevice& d) {
        d.read_request();
        d.send(response_frame(text("ok")));
    });
    EXPECT_EQ(port.send_request(make_request(5, {})).payload, text("ok"));
}

// Runs `attempt` in a child process and returns its exit status.
int in_child(const std::function<int()>& attempt) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(attempt());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Serial, PortIsExclusive) {
    const auto try_open = [&] { return error_of([&] { UARTInterface u(dev.path(), 115200); }); };
    {
        auto port = open();
        EXPECT_EQ(try_open(), "couldn't open COM port");
        EXPECT_EQ(in_child([&] { return try_open() == "couldn't open COM port" ? 0 : 1; }), 0);
    }
    EXPECT_EQ(try_open(), "");
}

bool tty_exclusive(int fd) {
    int on = 0;
    return ::ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
}

// A forked child inherits the open port; dropping its copy must leave the
// parent's claim in place.
TEST_F(Serial, ForkedChildLeavesTheClaim) {
    auto port = open();
    ASSERT_TRUE(tty_exclusive(dev.slave()));
    EXPECT_EQ(in_child([&] {
                  port.reset();
                  return 0;
              }),
              0);
    EXPECT_TRUE(tty_exclusive(dev.slave()));
    EXPECT_EQ(line_of(dev.slave()).c_lflag, 0u) << "the child put back the line settings";
    EXPECT_EQ(error_of([&] { UARTInterface u(dev.path(), 115200); }), "couldn't open COM port");
    dev.run([](PtyDevice& d) {
        d.read_request();
        d.send(response_frame(text("still mine")));
    });
    EXPECT_EQ(port->send_request(make_request(5, {})).payload, text("still mine"));
    port.reset();
    EXPECT_FALSE(tty_exclusive(dev.slave()));
}

// The lock belongs to the open file description, which a live forked child
// shares: closing must give it up explicitly, or the parent's reopen is
// refused while the child lives.
TEST_F(Serial, ParentReopensWhileForkedChildLives) {
    auto port = open();
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char c;
        ::close(gate[1]);
        (void)!::read(gate[0], &c, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    port.reset();
    EXPECT_EQ(error_of([&] { port = open(); }), "");
    EXPECT_EQ(error_of([&] { UARTInterface u(dev.path(), 115200); }), "couldn't open COM port");
    ::close(gate[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Programs that take no lock are kept out by the tty's exclusive mode, which
// binds unprivileged processes only; closing the port must give it up again.
TEST_F(Serial, ExclusiveAgainstUnprivilegedOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    ASSERT_EQ(::chmod(dev.path().c_str(), 0666), 0);
    const auto plain_open_as_nobody = [&] {
        if (::setuid(65534) != 0) return 2;
        const int fd = ::open(dev.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 ? 0 : (errno == EBUSY ? 1 : 3);
    };
    {
        auto port = open();
        EXPECT_EQ(in_child(plain_open_as_nobody), 1);
    }
    EXPECT_EQ(in_child(plain_open_as_nobody), 0);
}

// The descriptor of a port opened once the process holds FD_SETSIZE others.
// select(), the wait on Apple, cannot take it: the port is refused at opening
// with the reason, never written past the fd_set. poll() takes any.
TEST_F(Serial, DescriptorPastFdSetSize) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < FD_SETSIZE + 16u) GTEST_SKIP() << "the descriptor limit is below FD_SETSIZE";
    const rlimit saved = limit;
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, FD_SETSIZE + 16u);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // open() takes the lowest free number: once it hands out FD_SETSIZE - 1,
    // every descriptor below is taken.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE - 1) break;
    }
    const std::size_t fds = open_fd_count();
    std::string err;
    int cause = 0;
    std::string reason;
    try {
        UARTInterface port(dev.path(), 115200);
        dev.run([](PtyDevice& d) {
            d.read_request();
            d.send(response_frame(text("high")));
        });
        if (port.send_request(make_request(5, {})).payload != text("high")) err = "wrong answer";
    } catch (const detail::CausedError& e) {
        err = e.what();
        cause = e.os_errno();
        reason = e.reason();
    } catch (const std::exception& e) {
        err = e.what();
    }
    dev.join();
    const std::size_t after = open_fd_count();
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (detail::wait_takes(FD_SETSIZE)) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(err, "couldn't open COM port");
        EXPECT_EQ(cause, EMFILE);
        EXPECT_NE(reason.find("select()"), std::string::npos) << reason;
        EXPECT_EQ(after, fds);
    }
    EXPECT_NO_THROW(open());
}

// ---------------------------------------------------------------------------
// get_device

struct Limits {
    const char* name;
    uint16_t req_max;
    uint16_t resp_max;
    bool accepted;
};

class SerialGetDevice : public Serial, public ::testing::WithParamInterface<Limits> {};

TEST_P(SerialGetDevice, AcceptsLimitsFrom128) {
    const Limits& c = GetParam();
    dev.run([c](PtyDevice& d) {
        if (d.read_request() != request_frame(0, 0, 3, {})) throw std::runtime_error("expected req_max_size");
        d.send(response_frame({static_cast<uint8_t>(c.req_max), static_cast<uint8_t>(c.req_max >> 8)}));
        if (c.req_max < 128) return;
        if (d.read_request() != request_frame(0, 0, 4, {})) throw std::runtime_error("expected resp_max_size");
        d.send(response_frame({static_cast<uint8_t>(c.resp_max), static_cast<uint8_t>(c.resp_max >> 8)}));
        if (!c.accepted) return;
        // An echo as long as the request limit, answered as long as the
        // response limit: both limits must be in place.
        if (d.read_request().size() != request_header_size + c.req_max) throw std::runtime_error("echo size");
        d.send(response_frame(Bytes(c.resp_max, 'r')));
    });

    const std::size_t fds = open_fd_count();
    if (c.accepted) {
        Device device = UARTInterface::get_device(dev.path(), 115200);
        EXPECT_EQ(device.echo(std::string(c.req_max, 'q')), std::string(c.resp_max, 'r'));
        EXPECT_EQ(error_of([&] { device.echo(std::string(c.req_max + 1u, 'q')); }), "data too long");
    } else {
        EXPECT_EQ(error_of([&] { UARTInterface::get_device(dev.path(), 115200); }),
                  "maximum packet size too small");
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_NO_THROW(open());  // the port was closed again
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialGetDevice,
                         ::testing::Values(Limits{"both_128", 128, 128, true},
                                           Limits{"large", 300, 200, true},
                                           Limits{"request_127", 127, 128, false},
                                           Limits{"response_127", 128, 127, false}),
                         by_name);

// ---------------------------------------------------------------------------
// The exchange

class SerialWire : public Serial, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SerialWire, WritesExactlyTheFrame) {
    const Bytes payload(GetParam(), 0x5A);
    auto port = open();
    dev.run([&](PtyDevice& d) {
        if (d.read_request() != request_frame(0, 0, 5, payload)) throw std::runtime_error("wrong frame");
        if (!d.quiet(100ms)) throw std::runtime_error("bytes after the frame");
        d.send(response_frame({}));
    });
    const Response r = port->send_request(make_request(5, payload));
    EXPECT_TRUE(r.payload.empty());
}

INSTANTIATE_TEST_SUITE_P(PayloadSizes, SerialWire, ::testing::Values(0u, 1u, 128u));

TEST_F(Serial, RefusedRequestSendsNothing) {
    auto port = open();
    Request req = make_request(5, {1, 2, 3, 4});
    req.header.payload_len = 3;
    EXPECT_EQ(error_of([&] { port->send_request(req); }), "request payload size too large");
    EXPECT_TRUE(dev.quiet(100ms));
}

// The response may come in any number of pieces; the transport puts them
// together.
struct Delivery {
    const char* name;
    std::vector<std::size_t> pieces;  // of the 9-byte response frame
};

class SerialDelivery : public Serial, public ::testing::WithParamInterface<Delivery> {};

TEST_P(SerialDelivery, AssemblesResponse) {
    auto port = open();
    dev.run([pieces = GetParam().pieces](PtyDevice& d) {
        d.read_request();
        const Bytes frame = response_frame(text("hello"));
        std::size_t at = 0;
        for (std::size_t n : pieces) {
            std::this_thread::sleep_for(20ms);
            d.send(Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n)));
            at += n;
        }
    });
    EXPECT_EQ(port->send_request(make_request(2, text("hello"))).payload, text("hello"));
}

INSTANTIATE_TEST_SUITE_P(Pieces, SerialDelivery,
                         ::testing::Values(Delivery{"whole", {9}},
                                           Delivery{"header_1_then_3", {1, 3, 5}},
                                           Delivery{"header_then_payload", {4, 5}},
                                           Delivery{"byte_by_byte", {1, 1, 1, 1, 1, 1, 1, 1, 1}}),
                         by_name);

TEST_F(Serial, EveryByteValuePassesUnchanged) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    const Bytes reversed(all.rbegin(), all.rend());
    auto port = open();
    port->req_max_size = port->resp_max_size = 256;
    dev.run([&](PtyDevice& d) {
        if (d.read_request() != request_frame(0, 0, 5, all)) throw std::runtime_error("request bytes changed");
        d.send(response_frame(reversed));
    });
    EXPECT_EQ(port->send_request(make_request(5, all)).payload, reversed);
}

// A refused response is refused at once, from the header alone, without
// waiting for its payload, and the payload does not leak into the next call.
struct Refusal {
    const char* name;
    int16_t retcode;
    uint16_t payload_len;
    std::size_t payload_sent;
    const char* message;
    bool resyncs;  // the refusal left bytes on the line: the next call resyncs first
};

class SerialRefusal : public Serial, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SerialRefusal, RefusesFromHeaderAndRecovers) {
    const Refusal& c = GetParam();
    auto port = open();
    dev.run([&](PtyDevice& d) {
        d.read_request();
        d.send(response_frame(Bytes(c.payload_sent, 0x04), c.retcode, c.payload_len));
        if (c.resyncs) d.answer_echo();
        if (d.read_request() != request_frame(0, 0, 5, {})) throw std::runtime_error("next frame");
        d.send(response_frame(text("fresh")));
    });
    const auto start = Clock::now();
    EXPECT_EQ(error_of([&] { port->send_request(make_request(5, {})); }), c.message);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(port->send_request(make_request(5, {})).payload, text("fresh"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialRefusal,
    ::testing::Values(Refusal{"payload_over_limit", 0, 129, 129, "bad response 0", true},
                      Refusal{"payload_over_limit_never_sent", 0, 200, 0, "bad response 0", true},
                      Refusal{"negative_status", -2, 3, 3, "bad response -2", true},
                      Refusal{"status_0x8000", INT16_MIN, 0, 0, "bad response -32768", false}),
    by_name);

struct HangUp {
    const char* name;
    std::size_t header_bytes_first;  // sent before hanging up
    bool after_request;
    const char* message;
};

class SerialHangUp : public Serial, public ::testing::WithParamInterface<HangUp> {};

TEST_P(SerialHangUp, FailsPromptly) {
    const HangUp& c = GetParam();
    auto port = open();
    if (c.after_request) {
        dev.run([&](PtyDevice& d) {
            d.read_request();
            d.send(Bytes(c.header_bytes_first, 0));
            std::this_thread::sleep_for(50ms);
            d.hang_up();
        });
    } else {
        dev.hang_up();
    }
    const auto start = Clock::now();
    EXPECT_EQ(error_of([&] { port->send_request(make_request(5, {9})); }), c.message);
    EXPECT_LT(seconds_since(start), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialHangUp,
                         ::testing::Values(HangUp{"before_request", 0, false, "write failed"},
                                           HangUp{"after_request", 0, true, "read failed"},
                                           HangUp{"mid_header", 2, true, "read failed"}),
                         by_name);

// ---------------------------------------------------------------------------
// Time limits. The transport's one limit is shortened here so that these
// cases take milliseconds; DeviceThatNeverAnswersTimesOut keeps the real 2 s.

class SerialShortLimit : public Serial {
protected:
    static constexpr auto limit = 200ms;
    SerialShortLimit() { detail::serial_timeout = limit; }
    ~SerialShortLimit() override { detail::serial_timeout = 2s; }
};

constexpr double seconds(std::chrono::milliseconds t) { return std::chrono::duration<double>(t).count(); }

// A peer that stops reading while a frame larger than the pty's buffer (about
// 20 KiB) goes out, then resumes.
TEST_F(SerialShortLimit, StalledWriteFailsAndPortStaysUsable) {
    const Bytes big(65535, 0xA5);
    auto port = open();
    port->req_max_size = big.size();
    std::atomic<bool> failed{false}, drained{false};
    std::size_t delivered = 0;
    dev.run([&](PtyDevice& d) {
        while (!failed) std::this_thread::sleep_for(5ms);
        delivered = d.drain();
        drained = true;
        d.answer_echo();
        if (d.read_request() != request_frame(0, 0, 5, text("next"))) throw std::runtime_error("next frame");
        d.send(response_frame(text("fresh")));
    });
    const auto start = Clock::now();
    EXPECT_EQ(error_of([&] { port->send_request(make_request(5, big)); }), "write failed");
    const double took = seconds_since(start);
    failed = true;
    // The pty may free a little buffer space late without waking the writer;
    // those bytes restart the limit once.
    EXPECT_GE(took, seconds(limit));
    EXPECT_LT(took, 5 * seconds(limit));
    while (!drained) std::this_thread::sleep_for(5ms);
    EXPECT_LT(delivered, request_header_size + big.size()) << "the cut frame never completes";
    EXPECT_EQ(port->send_request(make_request(5, text("next"))).payload, text("fresh"));
}

// The limit is per lack of progress: a line that keeps taking bytes is never
// cut, however long the whole write takes.
TEST_F(SerialShortLimit, SlowButSteadyWriteGoesThrough) {
    const Bytes big(65535, 0x3C);
    const Bytes expected = request_frame(0, 0, 5, big);
    auto port = open();
    port->req_max_size = big.size();
    dev.run([&](PtyDevice& d) {
        // Slowly while the host still writes; the last 24 KiB (more than the
        // pty holds) at once, since the response deadline runs from then.
        Bytes frame;
        while (expected.size() - frame.size() > 24576) {
            std::this_thread::sleep_for(50ms);
            const Bytes piece = d.read(4096);
            frame.insert(frame.end(), piece.begin(), piece.end());
        }
        const Bytes rest = d.read(expected.size() - frame.size());
        frame.insert(frame.end(), rest.begin(), rest.end());
        if (frame != expected) throw std::runtime_error("frame changed");
        d.send(response_frame(text("all in")));
    });
    const auto start = Clock::now();
    EXPECT_EQ(port->send_request(make_request(5, big)).payload, text("all in"));
    EXPECT_GT(seconds_since(start), 2 * seconds(limit));
}

double thread_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The one case at the real deadline, end to end.
TEST_F(Serial, DeviceThatNeverAnswersTimesOut) {
    auto port = open();
    dev.run([](PtyDevice& d) { d.read_request(); });
    const double cpu_before = thread_cpu_seconds();
    const auto start = Clock::now();
    EXPECT_EQ(error_of([&] { port->send_request(make_request(5, {})); }), "UART timeout");
    const double wall = seconds_since(start);
    const double cpu = thread_cpu_seconds() - cpu_before;
    EXPECT_GE(wall, 2.0);
    EXPECT_LT(wall, 3.0);
    std::printf("waiting %.3f s for a silent device used %.3f ms CPU (%.3f%% of one core)\n", wall, cpu * 1e3,
                100.0 * cpu / wall);
    // A wait that spins would use the whole core.
    EXPECT_LT(cpu / wall, 0.2);
}

// Header and payload each come within the limit of the one before, but not
// of the request: one deadline covers both.
TEST_F(SerialShortLimit, DeadlineCoversHeaderAndPayloadTogether) {
    auto port = open();
    dev.run([](PtyDevice& d) {
        d.read_request();
        std::this_thread::sleep_for(limit * 3 / 4);
        d.send(response_frame({}, 0, 3));
        std::this_thread::sleep_for(limit * 3 / 4);
        d.send({1, 2, 3});
    });
    const auto start = Clock::now();
    EXPECT_EQ(error_of([&] { port->send_request(make_request(5, {})); }), "UART timeout");
    EXPECT_LT(seconds_since(start), 5 * seconds(limit));
}

// After a failed exchange the device may still send what it owed, before or
// after the next request has gone out. Each case plays a device that answers
// in order; the call after the failure must get its own answer.
struct Stale {
    const char* name;
    // What the device does once the host has given up on the first request:
    // the script sends the stale bytes and answers the host's echo in its
    // own order.
    std::function<void(PtyDevice&)> script;
    // The host waits for the stale bytes before its next call.
    bool queued_before_next_call = false;
};

class SerialResync : public SerialShortLimit, public ::testing::WithParamInterface<Stale> {};

const Bytes late_answer = response_frame(text("late"));

TEST_P(SerialResync, NextCallGetsItsOwnAnswer) {
    auto port = open();
    std::atomic<bool> timed_out{false};
    dev.run([&](PtyDevice& d) {
        d.read_request();
        while (!timed_out) std::this_thread::sleep_for(5ms);
        GetParam().script(d);
        if (d.read_request() != request_frame(0, 0, 5, text("next"))) throw std::runtime_error("next frame");
        d.send(response_frame(text("fresh")));
        // A link in step again pays nothing: one request, one answer.
        if (d.read_request() != request_frame(0, 0, 5, text("again"))) throw std::runtime_error("third frame");
        d.send(response_frame(text("again")));
    });
    EXPECT_EQ(error_of([&] { port->send_request(make_request(5, {})); }), "UART timeout");
    timed_out = true;
    if (GetParam().queued_before_next_call) {
        ASSERT_TRUE(dev.host_has_queued(static_cast<int>(late_answer.size())));
    }
    EXPECT_EQ(port->send_request(make_request(5, text("next"))).payload, text("fresh"));
    EXPECT_EQ(port->send_request(make_request(5, text("again"))).payload, text("again"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialResync,
    ::testing::Values(
        Stale{"late_answer_before_the_next_request",
              [](PtyDevice& d) {
                  d.send(late_answer);
                  d.answer_echo();
              },
              true},
        Stale{"late_answer_after_the_next_request_went_out",
              [](PtyDevice& d) {
                  const Bytes token = d.read_probe();
                  d.send(late_answer);
                  std::this_thread::sleep_for(20ms);
                  d.send(response_frame(token));
              }},
        Stale{"late_answer_and_echo_answer_in_one_write",
              [](PtyDevice& d) {
                  Bytes both = late_answer;
                  const Bytes answer = response_frame(d.read_probe());
                  both.insert(both.end(), answer.begin(), answer.end());
                  d.send(both);
              }},
        Stale{"pieces_of_answers_and_an_older_echo_answer_first",
              [](PtyDevice& d) {
                  const Bytes token = d.read_probe();
                  Bytes older = token;
                  older.back() ^= 0xFF;  // an answer to an earlier probe
                  d.send(Bytes(late_answer.begin(), late_answer.begin() + 3));
                  std::this_thread::sleep_for(20ms);
                  d.send(Bytes(late_answer.begin() + 3, late_answer.end()));
                  d.send(response_frame(older));
                  // The real answer, byte by byte.
                  for (uint8_t b : response_frame(token)) {
                      d.send({b});
                      std::this_thread::sleep_for(2ms);
                  }
              }},
        Stale{"zeros_that_look_like_empty_answers",
              [](PtyDevice& d) {
                  const Bytes token = d.read_probe();
                  // Zeros read as empty answers, right up to the real one.
                  d.send(Bytes(300, 0x00));
                  d.send(response_frame(token));
              }},
        // What follows the echo's answer is as stale as what came before it.
        Stale{"echo_answered_twice_in_one_write",
              [](PtyDevice& d) {
                  const Bytes answer = response_frame(d.read_probe());
                  Bytes twice = answer;
                  twice.insert(twice.end(), answer.begin(), answer.end());
                  d.send(twice);
              }},
        Stale{"noise_after_the_echo_answer_in_one_write",
              [](PtyDevice& d) {
                  Bytes noisy = response_frame(d.read_probe());
                  const Bytes refusal = response_frame({}, 5);
                  noisy.insert(noisy.end(), refusal.begin(), refusal.end());
                  d.send(noisy);
              }}),
    by_name);

// The probe itself goes unanswered or is refused: the call fails with the
// transport's usual time-out, which names the resync as its cause, the link
// stays out of step, and the next call resyncs with a new token.
struct ProbeFailure {
    const char* name;
    std::function<void(PtyDevice&, const Bytes& token)> reply;
};

class SerialResyncFails : public SerialShortLimit, public ::testing::WithParamInterface<ProbeFailure> {};

TEST_P(SerialResyncFails, CallTimesOutAndTheNextResyncsAgain) {
    auto port = open();
    std::atomic<bool> timed_out{false};
    Bytes first, second;
    dev.run([&](PtyDevice& d) {
        d.read_request();
        while (!timed_out) std::this_thread::sleep_for(5ms);
        first = d.read_probe();
        GetParam().reply(d, first);
        second = d.read_probe();
        d.send(response_frame(second));
        if (d.read_request() != request_frame(0, 0, 5, text("next"))) throw std::runtime_error("next frame");
        d.send(response_frame(text("fresh")));
    });
    EXPECT_EQ(error_of([&] { port->send_request(make_request(5, {})); }), "UART timeout");
    timed_out = true;
    const auto start = Clock::now();
    try {
        port->send_request(make_request(5, text("next")));
        ADD_FAILURE() << "the failed resync let the request through";
    } catch (const detail::CausedError& e) {
        EXPECT_STREQ(e.what(), "UART timeout");
        EXPECT_EQ(e.os_errno(), ETIMEDOUT);
    }
    EXPECT_GE(seconds_since(start), seconds(limit));
    EXPECT_LT(seconds_since(start), 3 * seconds(limit));
    EXPECT_EQ(port->send_request(make_request(5, text("next"))).payload, text("fresh"));
    dev.join();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 8u);
}

// The answer gets its whole deadline after the request has left the port: at
// a low rate a large request is seconds on the wire. A pty sends at once, so
// the output queue here is the seam's (fake_output_queue.cpp): 1200 bytes
// that take 3 limits to drain, or that stop draining at 400.
struct OnTheWire {
    const char* name;
    std::size_t stall_at;  // bytes the queue keeps for ever; 0 drains it all
    int answer_at;         // ms after the request was written; < 0 never
    const char* message;
    int min_ms, max_ms;    // when the call returns
};

class SerialOnTheWire : public SerialShortLimit, public ::testing::WithParamInterface<OnTheWire> {
protected:
    ~SerialOnTheWire() override { vorn::test::real_output_queue(); }
};

TEST_P(SerialOnTheWire, DeadlineRunsFromTheEndOfTransmission) {
    const OnTheWire& c = GetParam();
    auto port = open();
    dev.run([&](PtyDevice& d) {
        d.read_request();
        if (c.answer_at < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.answer_at));
        d.send(response_frame(text("answer")));
    });
    const double drain_seconds = 3 * seconds(limit);
    vorn::test::fake_output_queue(1200, 1200 / drain_seconds, c.stall_at);
    const auto start = Clock::now();
    const std::string err = error_of([&] {
        if (port->send_request(make_request(5, {})).payload != text("answer")) throw std::runtime_error("payload");
    });
    const double took = seconds_since(start);
    dev.join();
    vorn::test::real_output_queue();
    EXPECT_EQ(err, c.message);
    EXPECT_GE(took, c.min_ms / 1e3);
    EXPECT_LT(took, c.max_ms / 1e3);
    // The port stays usable; after a failure it first resynchronises.
    const bool failed = !err.empty();
    dev.run([failed](PtyDevice& d) {
        if (failed) d.answer_echo();
        d.read_request();
        d.send(response_frame(text("next")));
    });
    EXPECT_EQ(port->send_request(make_request(5, {})).payload, text("next"));
}

// With a 200 ms limit and 600 ms on the wire.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialOnTheWire,
    ::testing::Values(
        // Read as it comes, even while the queue still drains.
        OnTheWire{"answer_while_sending", 0, 100, "", 100, 500},
        OnTheWire{"answer_within_limit_after_sending", 0, 750, "", 750, 1100},
        OnTheWire{"silent_after_sending", 0, -1, "UART timeout", 800, 1300},
        // 600 ms to drain to 400 bytes, then no progress for the limit.
        OnTheWire{"queue_stops_draining", 400, -1, "write failed", 500, 1100}),
    by_name);

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialResyncFails,
    ::testing::Values(ProbeFailure{"silent", [](PtyDevice&, const Bytes&) {}},
                      ProbeFailure{"refused", [](PtyDevice& d, const Bytes&) { d.send(response_frame({}, -5)); }},
                      ProbeFailure{"refused_with_the_token",
                                   [](PtyDevice& d, const Bytes& token) { d.send(response_frame(token, -5)); }},
                      ProbeFailure{"another_token", [](PtyDevice& d, const Bytes& token) {
                                       Bytes other = token;
                                       other[0] ^= 1;
                                       d.send(response_frame(other));
                                   }}),
    by_name);

// ---------------------------------------------------------------------------
// Cost of an exchange next to the bare kernel round trip it rides on. Prints
// figures; correctness is all it asserts.

TEST_F(Serial, ExchangeCostNextToKernelRoundTrip) {
    constexpr int rounds = 2000;
    const Bytes request = request_frame(0, 0, 5, {1, 2, 3, 4});
    const Bytes answer = response_frame({});
    const auto device = [&](PtyDevice& d) {
        for (int i = 0; i < rounds; ++i) {
            d.read(request.size());
            d.send(answer);
        }
    };

    // The bare round trip: the same bytes over the same tty, blocking calls.
    termios raw{};
    ::tcgetattr(dev.slave(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(dev.slave(), TCSANOW, &raw);
    dev.run(device);
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        ASSERT_EQ(::write(dev.slave(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
        uint8_t in[4];
        std::size_t have = 0;
        while (have < sizeof in) {
            const ssize_t n = ::read(dev.slave(), in + have, sizeof in - have);
            ASSERT_GT(n, 0);
            have += static_cast<std::size_t>(n);
        }
    }
    const double bare = seconds_since(start) / rounds;
    dev.join();

    auto port = open();
    dev.run(device);
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(port->send_request(make_request(5, {1, 2, 3, 4})).payload.empty());
    const double exchange = seconds_since(start) / rounds;
    std::printf("pty round trip: bare %.1f us, exchange %.1f us\n", bare * 1e6, exchange * 1e6);
}

}  // namespace
