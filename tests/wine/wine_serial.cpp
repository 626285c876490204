// The Win32 serial layer under Wine, through the public API (and the cause
// an error carries, which Python shows as __cause__). Wine maps
// COM5 and COM12 to ptys whose master sides are played by the driver
// (run_wine.py). Each case that needs the device to misbehave asks for it on
// stdout ("@peer PORT VERB ...") and waits for the driver's answer line on
// stdin. Every case prints PASS, FAIL or SKIP with its reason.
//
//   vorn_wine_serial.exe            every case
//   vorn_wine_serial.exe NAME...    the named cases
//   vorn_wine_serial.exe --wait N   N calls to a silent device on COM5, for the benchmark
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "vorn/device.hpp"
#include "vorn/interface.hpp"

using namespace vorn;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// COM5 carries most cases, and main asks the driver to reset its peer before each one; COM12 is
// used where a case needs a pty it can give up, since a pty whose master side has closed is gone.
const std::string port5 = "COM5";
const std::string port12 = "COM12";

// A failed check ends its case.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown when Wine's own behaviour keeps a case from checking its point; main catches it before
// the std::exception clause, so it prints SKIP and does not count as a failure.
struct Skipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The Failure reaches main as a std::exception, where it becomes FAIL and raises the failure
// count.
void check(bool ok, const std::string& what) {
    if (!ok) throw Failure(what);
}

// A call's failure: its message ("" when it returns), and the errno and
// reason of its cause.
struct Caught {
    // Empty when the call returned normally.
    std::string message;
    // Stays 0, and reason stays empty, unless the call threw a detail::CausedError.
    int os_errno = 0;
    std::string reason;
};

// The CausedError clause comes first so its errno and reason are kept; any other std::exception
// yields only its message, and an exception of any other type passes through.
Caught caught_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const detail::CausedError& e) {
        return {e.what(), e.os_errno(), e.reason()};
    } catch (const std::exception& e) {
        return {e.what(), 0, ""};
    }
    return {"", 0, ""};
}

// An empty result means the call returned; a caller compares it with an expected message.
std::string error_of(const std::function<void()>& call) { return caught_of(call).message; }

// The message given to Failure holds both texts, e.g. expected "data too long", got "".
void check_error(const std::function<void()>& call, const std::string& expected, const std::string& what) {
    const std::string got = error_of(call);
    check(got == expected, what + ": expected \"" + expected + "\", got \"" + got + "\"");
}

// Steady-clock time since t, in fractional seconds.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// fixed(2.0456) gives "2.046"; fixed(x, 1) keeps one decimal.
std::string fixed(double v, int digits = 3) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// One request to the driver; returns the rest of its "ok" line. The driver
// answers "error TEXT" when the peer saw something wrong.
std::string peer(const std::string& port, const std::string& request) {
    // std::endl flushes, so the driver sees the request before this process blocks reading its
    // answer.
    std::cout << "@peer " << port << ' ' << request << std::endl;
    std::string line;
    // A closed stdin ends the case as a failure, since main catches every std::exception.
    if (!std::getline(std::cin, line)) throw std::runtime_error("driver gone");
    // A trailing carriage return is dropped, so "ok\r" still counts as "ok".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "ok") return "";
    // rfind at position 0 is a prefix test: "ok 115200" gives "115200".
    if (line.rfind("ok ", 0) == 0) return line.substr(3);
    // Any other line, such as the driver's "error TEXT", fails the case and names the port.
    throw Failure("peer on " + port + ": " + line);
}

long peer_number(const std::string& port, const std::string& request) {
    // A non-numeric answer makes std::stol throw, which fails the case.
    return std::stol(peer(port, request));
}

// By default COM5 at 115200 baud.
Device open(const std::string& port = port5, int baud = 115200) { return UARTInterface::get_device(port, baud); }

Bytes counting(std::size_t n, uint8_t start = 0) {
    Bytes out(n);
    // Values wrap through the uint8_t cast: counting(3, 254) gives {254, 255, 0}.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

// The peer answers custom with the request's bytes reversed.
Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// ---------------------------------------------------------------------------
// Opening

void opens_one_and_two_digit_names() {
    for (const auto& port : {port5, port12}) {
        Device dev = open(port);
        // The echo shows the device behind each name answers, not merely that the open succeeded.
        check(dev.echo("on " + port) == "on " + port, port + ": echo");
    }
}

// The driver checks the flags of the pty and answers with its rate.
void check_rate(int baud) {
    // The driver answers with the rate the pty is set to, as a decimal string.
    const std::string rate = peer(port5, "termios");
    check(rate == std::to_string(baud), "asked for " + std::to_string(baud) + ", the pty runs at " + rate);
}

void line_is_raw_8n1_without_flow_control() {
    // The Device must stay open while the driver inspects the pty's flags.
    Device dev = open(port5, 115200);
    check_rate(115200);
}

void takes_standard_rates() {
    for (int baud : {9600, 1000000, 3000000}) {
        Device dev = open(port5, baud);
        check_rate(baud);
        check(dev.echo("at speed") == "at speed", "echo at " + std::to_string(baud));
    }
}

void takes_non_standard_rate() {
    // An optional lets the lambda assign the Device so it outlives the call, and stay empty when
    // open throws.
    std::optional<Device> dev;
    const std::string err = error_of([&] { dev = open(port5, 250000); });
    const char* why = "Wine sets rates without a termios constant through the custom-divisor ioctl, "
                      "which a pty refuses";
    // Wine refusing the rate outright is reported as a skip, not a failure.
    if (err == "couldn't set COM state") throw Skipped(why);
    check(err.empty(), "250000: " + err);
    const std::string rate = peer(port5, "termios");
    // An open that succeeds but leaves another rate on the pty is also a skip, and the reason says
    // which rate.
    if (rate != "250000") throw Skipped(std::string(why) + "; Wine then leaves the pty at " + rate);
}

struct OpenFailure {
    const char* what;
    std::string port;
    int baud;
    const char* message;
};

void refuses_bad_ports_and_rates() {
    // Every entry must be refused, with the given message.
    const OpenFailure cases[] = {
        {"unmapped COM7", "COM7", 115200, "couldn't open COM port"},
        {"unmapped COM99", "COM99", 115200, "couldn't open COM port"},
        {"empty name", "", 115200, "couldn't open COM port"},
        // Cut at the zero byte, this name would open COM5.
        {"zero byte in name", std::string("COM5\0x", 6), 115200, "couldn't open COM port"},
        {"baud 0", port5, 0, "couldn't set COM state"},
        {"baud -1", port5, -1, "couldn't set COM state"},
        {"baud -115200", port5, -115200, "couldn't set COM state"},
    };
    // The count of bytes the COM5 peer has received, taken first so the loop can show refusals
    // wrote nothing, including the bad rates on the valid name.
    const long before = peer_number(port5, "bytes");
    for (const auto& c : cases) {
        check_error([&] { open(c.port, c.baud); }, c.message, c.what);
        // After each refusal no handle to COM5 may remain, so a failed open must close what it
        // opened.
        check(peer_number(port5, "holders") == 0, std::string(c.what) + ": the port stays open");
    }
    check(peer_number(port5, "bytes") == before, "a refused open sent bytes");
    // The temporary Device closes the port at the end of this statement.
    check(open().echo("still fine") == "still fine", "open after the refusals");
}

void port_is_exclusive() {
    Device dev = open();
    // The first Device still holds COM5 here, so this second open must be refused.
    const std::string err = error_of([] { open(); });
    if (err.empty()) throw Skipped("Wine does not enforce share mode 0 on a COM port");
    check(err == "couldn't open COM port", "second open: " + err);
}

// ---------------------------------------------------------------------------
// Limits and lifetime

struct Limits {
    int req_max;
    int resp_max;
};

void refused_limit_closes_port() {
    // The driver makes the device report these limits; one value below 128 on either side must
    // make the open fail.
    for (const Limits& c : {Limits{127, 128}, Limits{128, 127}}) {
        peer(port5, "limits " + std::to_string(c.req_max) + " " + std::to_string(c.resp_max));
        const std::string what = "limits " + std::to_string(c.req_max) + "/" + std::to_string(c.resp_max);
        check_error([] { open(); }, "maximum packet size too small", what);
        // A refused limit must close the port it had opened.
        check(peer_number(port5, "holders") == 0, what + ": the port stays open");
    }
    // Exactly 128 on both sides is the smallest pair that opens.
    peer(port5, "limits 128 128");
    Device dev = open();
    check(dev.req_max_size() == 128 && dev.resp_max_size() == 128, "limits of exactly 128");
}

void closes_with_last_device() {
    // Optionals let the first Device be destroyed while its copy lives on.
    std::optional<Device> first = open();
    std::optional<Device> copy = *first;
    first.reset();
    // The port is shared by copies and stays open while any copy exists.
    check(peer_number(port5, "holders") > 0, "closed while a copy lives");
    check(copy->echo("copy") == "copy", "echo on the copy");
    copy.reset();
    // Destroying the last copy closes the port.
    check(peer_number(port5, "holders") == 0, "still open after the last Device");
    check(open().echo("again") == "again", "reopened");
}

// Closing puts back the line the port had before opening, so that a port
// opened by mistake keeps working for whatever else uses it.
void closing_restores_the_line() {
    // The driver sets the pty to a line setting of its own; found records it as the driver reports
    // it.
    peer(port5, "set-line");
    const std::string found = peer(port5, "line");
    {
        Device dev = open(port5, 115200);
        // While open, the port runs at 115200, 8 data bits, no parity; the message text asks the
        // driver once more.
        check(peer(port5, "line") == "115200/8/-", "opened as " + peer(port5, "line"));
    }
    // After the Device is destroyed, the setting the driver reports must match found again.
    check(peer(port5, "line") == found, "found " + found + ", left " + peer(port5, "line"));
}

// ---------------------------------------------------------------------------
// The exchange

void custom_up_to_the_limits() {
    // Raised limits let single requests and answers of 20000 bytes through.
    peer(port5, "limits 20000 20000");
    Device dev = open();
    // Sizes 0, 1, 4095 and 20000 cover the empty request, a single byte and the largest one the
    // limit allows.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{20000}}) {
        const Bytes data = counting(n, 7);
        check(dev.custom(data) == reversed(data), "custom of " + std::to_string(n) + " bytes");
    }
    const std::string text(20000, 'e');
    check(dev.echo(text) == text, "echo of 20000 bytes");

    const long before = peer_number(port5, "bytes");
    // One byte over the 20000 limit must be refused before anything is written.
    check_error([&] { dev.custom(Bytes(20001, 1)); }, "data too long", "custom of 20001 bytes");
    check_error([&] { dev.echo(std::string(20001, 'e')); }, "data too long", "echo of 20001 bytes");
    // The pause gives any bytes that were written time to reach the peer before it is asked its
    // count.
    Sleep(100);
    check(peer_number(port5, "bytes") == before, "a refused request sent bytes");
    check(dev.echo("after") == "after", "echo after the refusals");
}

void every_byte_value_both_ways() {
    // A limit of 256 fits all 256 byte values in one request.
    peer(port5, "limits 256 256");
    Device dev = open();
    const Bytes all = counting(256);
    check(dev.custom(all) == reversed(all), "the 256 byte values came back changed");
}

struct Refusal {
    const char* what;
    int retcode;
    // The length the header announces, which may differ from payload_sent, the bytes the peer
    // actually writes.
    int payload_len;
    int payload_sent;
    const char* message;
};

void refuses_bad_status_at_once() {
    // Status 0x8000 read as a signed 16-bit value is -32768; 129 is one above the limit of 128
    // that ends refused_limit_closes_port.
    const Refusal cases[] = {
        {"payload over the limit", 0, 129, 129, "bad response 0"},
        {"payload over the limit, never sent", 0, 200, 0, "bad response 0"},
        {"negative status", -2, 3, 3, "bad response -2"},
        {"status 0x8000", -32768, 0, 0, "bad response -32768"},
        {"positive status", 7, 0, 0, "bad response 7"},
    };
    Device dev = open();
    for (const auto& c : cases) {
        peer(port5, "next status " + std::to_string(c.retcode) + " " + std::to_string(c.payload_len) + " " +
                        std::to_string(c.payload_sent));
        const auto start = Clock::now();
        check_error([&] { dev.echo("x"); }, c.message, c.what);
        // Under a second, so the refusal follows the header alone and does not wait for the 2 s
        // deadline or for a payload that is never sent.
        check(seconds_since(start) < 1.0, std::string(c.what) + ": took " + fixed(seconds_since(start)) + " s");
        // The next call must still work after each refusal.
        check(dev.echo("fresh") == "fresh", std::string(c.what) + ": next call");
    }
}

void assembles_split_responses() {
    Device dev = open();
    // Each list goes to the driver verbatim as it is written here.
    for (const char* pieces : {"9", "1,3,5", "4,5", "1,1,1,1,1,1,1,1,1"}) {
        peer(port5, std::string("next split ") + pieces);
        check(dev.echo("hello") == "hello", std::string("pieces ") + pieces);
    }
}

// ---------------------------------------------------------------------------
// The deadline, late answers and stray bytes

double process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    // The result of GetProcessTimes is not checked.
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](FILETIME f) { return (uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime; };
    // FILETIME counts 100 ns ticks, 1e7 to the second: 25,000,000 ticks are 2.5 s.
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

void silent_device_times_out() {
    Device dev = open();
    peer(port5, "next silent");
    // CPU and wall time are both taken just around the call.
    const double cpu0 = process_cpu_seconds();
    const auto start = Clock::now();
    check_error([&] { dev.echo("anyone?"); }, "UART timeout", "silent device");
    const double wall = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu0;
    std::cout << "  waited " << fixed(wall) << " s, process CPU " << fixed(cpu) << " s" << std::endl;
    // The call must end between 2 and 3 s after it starts.
    check(wall >= 2.0 && wall < 3.0, "deadline after " + fixed(wall) + " s");
    // A wait that spins takes whatever CPU it gets, still a few percent of a
    // core on a machine loaded many times over; one that sleeps takes none.
    check(cpu < 0.025 * wall, "the wait used " + fixed(100 * cpu / wall, 1) + " % of a core");
    // A timeout must leave the Device usable.
    check(dev.echo("next") == "next", "next call");
}

void deadline_covers_header_and_payload() {
    Device dev = open();
    peer(port5, "next slow-payload");
    const auto start = Clock::now();
    // The driver sends the header and holds back the payload; the deadline must end the call
    // within 3 s of its start.
    check_error([&] { dev.echo("abc"); }, "UART timeout", "payload after 2.1 s");
    check(seconds_since(start) < 3.0, "deadline after " + fixed(seconds_since(start)) + " s");
    peer(port5, "settle");
    check(dev.echo("next") == "next", "next call");
}

void late_answer_never_reaches_next_call() {
    Device dev = open();
    peer(port5, "next silent");
    check_error([&] { dev.echo("slow"); }, "UART timeout", "silent device");
    // The answer to the timed-out call arrives only now, and the next echo must not take it for
    // its own.
    peer(port5, "send-late");
    check(dev.echo("fresh") == "fresh", "the late answer was read as the next one");
}

void stray_bytes_never_reach_next_call() {
    Device dev = open();
    for (int i = 0; i < 2; ++i) {
        // Twice, so bytes left over from the first round cannot pass the second.
        peer(port5, "stray");
        check(dev.echo("clean") == "clean", "stray bytes were read as the answer");
    }
}

// An answer that announces more than resp_max_size puts the link out of
// step; the device answers the echo that resyncs it, then sends a copy of
// that answer or noise in the same write. The caller gets its own answer.
void what_follows_the_echos_answer_never_answers_the_caller() {
    // Failures from both variants are collected, so both run before the single check.
    std::string wrong;
    for (const std::string after : {"duplicate", "noise"}) {
        Device dev = open();
        // Announces 129 bytes, one over the limit, and sends none of them.
        peer(port5, "next status 0 129 0");
        check_error([&] { dev.echo("x"); }, "bad response 0", after + ": the over-long answer");
        peer(port5, "next " + after);
        std::string got;
        const std::string err = error_of([&] { got = dev.echo("own text"); });
        if (got != "own text") wrong += "; " + after + ": the caller got " + (err.empty() ? "\"" + got + "\"" : err);
    }
    // The leading "; " is cut: "; noise: ..." becomes "noise: ..."; std::min keeps substr in range
    // when nothing went wrong.
    check(wrong.empty(), wrong.substr(std::min<std::size_t>(wrong.size(), 2)));
}

// ---------------------------------------------------------------------------
// Threads and writes

void two_threads_share_a_port() {
    Device dev = open();
    // Each thread writes only its own slot, read only after both joins.
    std::string errors[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // t is captured by value, so each thread keeps its own number; the Device is shared by
        // reference.
        threads[t] = std::thread([&, t] {
            try {
                for (int i = 0; i < 100; ++i) {
                    const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i);
                    // Each text is unique to its thread and call, so an answer handed to the wrong
                    // caller shows up.
                    if (dev.echo(text) != text) throw std::runtime_error("wrong answer to " + text);
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) check(e.empty(), e);
}

void stalled_write_fails_and_port_recovers() {
    // At 3 Mbit/s the transmission time adds little to the write's 2 s.
    Device dev = open(port5, 3000000);
    // The peer stops reading, so the write cannot complete and must give up on its own.
    peer(port5, "stall");
    const auto start = Clock::now();
    check_error([&] { dev.echo("stuck"); }, "write failed", "write to a peer that stopped reading");
    std::cout << "  the write gave up after " << fixed(seconds_since(start)) << " s" << std::endl;
    // A five second bound allows the write's 2 s plus transmission and scheduling.
    check(seconds_since(start) < 5.0, "the write gave up after " + fixed(seconds_since(start)) + " s");
    // Once the peer reads again, the same Device must work.
    peer(port5, "resume");
    check(dev.echo("moving") == "moving", "echo after the stall");
}

struct HangUp {
    const char* what;
    const char* when;  // the driver's name for the moment
    const char* message;
};

// Each on a new pty behind COM12: a pty whose master side has closed is gone.
void device_hanging_up_fails_promptly() {
    const HangUp cases[] = {
        {"before the request", "now", "write failed"},
        {"after the request", "after-request 0", "read failed"},
        {"in the middle of the header", "after-request 2", "read failed"},
    };
    std::string skipped;
    for (const auto& c : cases) {
        // A fresh pty each time, since the last case's hang-up closed the master side.
        peer(port12, "renew");
        Device dev = open(port12);
        peer(port12, std::string("hang-up ") + c.when);
        const auto start = Clock::now();
        const std::string err = error_of([&] { dev.echo("gone"); });
        // Only the two cases that expect "read failed" may end this way; they are collected and
        // reported as one skip.
        if (err == "UART timeout" && std::string(c.message) == "read failed") {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.what;
            continue;
        }
        check(err == c.message, std::string(c.what) + ": expected \"" + c.message + "\", got \"" + err + "\"");
        // A hang-up must fail the call within a second, not at the 2 s deadline.
        check(seconds_since(start) < 1.0, std::string(c.what) + ": failed after " + fixed(seconds_since(start)) + " s");
    }
    if (!skipped.empty())
        throw Skipped("hang-up " + skipped + ": Wine's ReadFile waits out its time-out on a pty whose master "
                      "side has closed, so the call ends in \"UART timeout\"");
}

// ---------------------------------------------------------------------------
// socket://HOST:PORT through Winsock, against a native TCP peer

void socket_link_exchanges() {
    // The driver answers with the HOST:PORT its native TCP peer listens on.
    const std::string name = "socket://" + peer("TCP", "address");
    Device dev = open(name);
    check(dev.echo("over tcp") == "over tcp", "echo");
    // Sizes up to the limit of 128 pass; 129 below is refused before anything is sent.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{128}}) {
        const Bytes data = counting(n, 7);
        check(dev.custom(data) == reversed(data), "custom of " + std::to_string(n) + " bytes");
    }
    check_error([&] { dev.custom(counting(129)); }, "data too long", "over the limit");
    peer("TCP", "hang-up");
    const auto start = Clock::now();
    const std::string err = error_of([&] { dev.echo("gone"); });
    // Either failure is accepted, as the dropped connection may show first on the write or on the
    // read.
    check(err == "read failed" || err == "write failed", "dropped connection: got \"" + err + "\"");
    check(seconds_since(start) < 1.0, "dropped connection failed after " + fixed(seconds_since(start)) + " s");
}

void socket_link_refusals() {
    const std::string name = "socket://" + peer("TCP", "address");
    // Port 1 on loopback, where nothing listens, and a name with no port at all.
    check_error([&] { open("socket://127.0.0.1:1"); }, "couldn't open COM port", "nobody listening");
    check_error([&] { open("socket://127.0.0.1"); }, "couldn't open COM port", "no port");
    check_error([&] { open(name, 0); }, "couldn't set COM state", "baud 0");
    // The peer now refuses the connection with a reason, which must come through as the cause's
    // errno EBUSY and its text.
    peer("TCP", "busy");
    const Caught full = caught_of([&] { open(name); });
    check(full.message == "couldn't open COM port" && full.os_errno == EBUSY &&
              full.reason == "the bridge is busy: test peer",
          "a full server: got \"" + full.message + "\", errno " + std::to_string(full.os_errno) + ", \"" +
              full.reason + "\"");
    // Once the peer takes connections again, a new open must work.
    check(open(name).echo("room again") == "room again", "after the refusal");
}

// A server that keeps sending holds no call past its deadline: each fails
// (the first on the bytes it was not sent, the next one resyncing in vain)
// well within the 2 s and the round trip.
void socket_link_call_ends_while_the_server_keeps_sending() {
    const std::string name = "socket://" + peer("TCP", "address");
    // The flood starts before the open, and the pause lets data pile up before the first call.
    peer("TCP", "flood");
    Device dev = open(name);
    Sleep(500);
    for (int call = 1; call <= 2; ++call) {
        const auto start = Clock::now();
        const std::string err = error_of([&] { dev.echo("x"); });
        // Only the time is checked; the error text is shown but not required.
        check(seconds_since(start) < 5.0, "call " + std::to_string(call) + " ended after " +
                                              fixed(seconds_since(start)) + " s with \"" + err + "\"");
    }
}

struct Case {
    const char* name;
    void (*run)();
};

// main runs these in this order and matches the names given on the command line.
const Case cases[] = {
    {"opens_one_and_two_digit_names", opens_one_and_two_digit_names},
    {"line_is_raw_8n1_without_flow_control", line_is_raw_8n1_without_flow_control},
    {"takes_standard_rates", takes_standard_rates},
    {"takes_non_standard_rate", takes_non_standard_rate},
    {"refuses_bad_ports_and_rates", refuses_bad_ports_and_rates},
    {"port_is_exclusive", port_is_exclusive},
    {"refused_limit_closes_port", refused_limit_closes_port},
    {"closes_with_last_device", closes_with_last_device},
    {"closing_restores_the_line", closing_restores_the_line},
    {"custom_up_to_the_limits", custom_up_to_the_limits},
    {"every_byte_value_both_ways", every_byte_value_both_ways},
    {"refuses_bad_status_at_once", refuses_bad_status_at_once},
    {"assembles_split_responses", assembles_split_responses},
    {"silent_device_times_out", silent_device_times_out},
    {"deadline_covers_header_and_payload", deadline_covers_header_and_payload},
    {"late_answer_never_reaches_next_call", late_answer_never_reaches_next_call},
    {"stray_bytes_never_reach_next_call", stray_bytes_never_reach_next_call},
    {"what_follows_the_echos_answer_never_answers_the_caller", what_follows_the_echos_answer_never_answers_the_caller},
    {"two_threads_share_a_port", two_threads_share_a_port},
    {"stalled_write_fails_and_port_recovers", stalled_write_fails_and_port_recovers},
    {"device_hanging_up_fails_promptly", device_hanging_up_fails_promptly},
    {"socket_link_exchanges", socket_link_exchanges},
    {"socket_link_refusals", socket_link_refusals},
    {"socket_link_call_ends_while_the_server_keeps_sending", socket_link_call_ends_while_the_server_keeps_sending},
};

// Calls to a device that never answers, each bracketed for the driver, which
// measures this process and its wineserver meanwhile.
int wait_for_silent_device(int times) {
    // One Device serves every call, so each wait measures the wait alone.
    Device dev = open();
    // Wine's own services start beside the program and keep the wineserver
    // busy for a moment.
    Sleep(2000);
    for (int i = 0; i < times; ++i) {
        peer(port5, "next silent");
        // The markers go out flushed, so the driver can time exactly the call between them.
        std::cout << "@wait start" << std::endl;
        const std::string err = error_of([&] { dev.echo("anyone?"); });
        std::cout << "@wait end" << std::endl;
        // Any outcome other than the timeout ends the run with status 1.
        if (err != "UART timeout") return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> wanted(argv + 1, argv + argc);
    // "--wait N" takes effect only as the sole two arguments.
    if (wanted.size() == 2 && wanted[0] == "--wait") return wait_for_silent_device(std::stoi(wanted[1]));
    int failed = 0;
    int ran = 0;
    for (const Case& c : cases) {
        // With no arguments every case runs; names that match no case are ignored, and if nothing
        // matches main returns 2.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
        ++ran;
        const auto start = Clock::now();
        std::string verdict;
        try {
            std::cout << "@case " << c.name << std::endl;
            // Each case starts from the driver's reset, so limits or scripted behaviour from an
            // earlier case cannot carry over.
            peer(port5, "reset");
            c.run();
            verdict = "PASS";
        } catch (const Skipped& e) {
            verdict = std::string("SKIP (") + e.what() + ")";
        } catch (const std::exception& e) {
            verdict = std::string("FAIL: ") + e.what();
            ++failed;
        }
        // Each verdict starts with a four-letter word: "FAIL: x" prints as "FAIL name (0.12 s):
        // x", and a plain "PASS" adds nothing after the time.
        std::cout << verdict.substr(0, 4) << ' ' << c.name << " (" << fixed(seconds_since(start), 2) << " s)"
                  << (verdict.size() > 4 ? verdict.substr(4) : "") << std::endl;
    }
    if (ran == 0) {
        std::cout << "no such case" << std::endl;
        return 2;
    }
    // Exit status: 0 when every case run passed or skipped, 1 when any failed, 2 when none ran.
    return failed == 0 ? 0 : 1;
}
