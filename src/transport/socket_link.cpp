// The socket layer's shared half: the name, the server's busy refusal and
// the duties the serial exchange asks of a layer. The system calls are in
// socket_posix.cpp and socket_win32.cpp.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "errors.hpp"
#include "serial_common.hpp"
#include "socket_link.hpp"

namespace vorn::detail {

namespace {

[[noreturn]] void bad_name(const std::string& port, const std::string& why) {
    throw CausedError("couldn't open COM port", EINVAL, "not a socket://HOST:PORT address: " + why, port);
}

// HOST:PORT after the scheme. An IPv6 address comes in brackets, since its
// colons would otherwise run into the port's.
std::pair<std::string, std::string> split_address(const std::string& port) {
    const std::string rest = port.substr(std::strlen(socket_scheme));
    std::string host;
    std::string service;
    if (rest.empty()) bad_name(port, "no host");
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) bad_name(port, "no ']' after the IPv6 address");
        host = rest.substr(1, close - 1);
        if (close + 1 >= rest.size() || rest[close + 1] != ':') bad_name(port, "no ':PORT' after the host");
        service = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) bad_name(port, "no ':PORT' after the host");
        host = rest.substr(0, colon);
        if (host.find(':') != std::string::npos) bad_name(port, "an IPv6 address goes in brackets");
        service = rest.substr(colon + 1);
    }
    if (host.empty()) bad_name(port, "no host");
    if (host.find('\0') != std::string::npos) bad_name(port, "a zero byte in the host");
    const bool digits = !service.empty() && service.size() <= 5 &&
                        std::all_of(service.begin(), service.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(service) < 1 || std::stoi(service) > 65535)
        bad_name(port, "the port is not a number from 1 to 65535");
    return {host, service};
}

// A connection cut after a partial request fails every later call at once.
SocketLink& link_of(const SerialPort& port, const char* message) {
    SocketLink& link = *port.socket;
    if (link.cut)
        throw CausedError(message, ENOTCONN, "the connection was cut after a request that could not be sent whole",
                          link.name);
    return link;
}

// The server's refusal is a whole frame: its header, then a short text. It
// is read here, within the exchange's own deadline, and thrown as the open's
// failure.
[[noreturn]] void refused(SocketLink& link, const uint8_t* more, std::size_t more_n, std::chrono::nanoseconds wait) {
    const std::size_t len = std::min<std::size_t>(get_le16(link.first + 2), busy_text_max);
    std::string text(len, '\0');
    std::size_t have = std::min(more_n, len);
    std::memcpy(text.data(), more, have);
    const auto until = std::chrono::steady_clock::now() + wait;
    try {
        while (have < len && std::chrono::steady_clock::now() < until) {
            have += sock::recv_some(link.handle, reinterpret_cast<uint8_t*>(text.data()) + have, len - have,
                                    until - std::chrono::steady_clock::now(), "read failed", link.name);
        }
    } catch (const std::runtime_error&) {
        // The server closes once it has said why; what came is the reason.
    }
    text.resize(have);
    std::replace_if(text.begin(), text.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
    if (text.empty()) text = "the bridge is busy";
    throw CausedError("couldn't open COM port", EBUSY, text, link.name);
}

// Bytes before the first response header is complete may be a refusal: they
// are kept until the header shows whether it is one.
void watch_first_header(SocketLink& link, const uint8_t* data, std::size_t n, std::chrono::nanoseconds wait) {
    const std::size_t take = std::min(n, sizeof link.first - link.first_have);
    std::memcpy(link.first + link.first_have, data, take);
    link.first_have += take;
    if (link.first_have < sizeof link.first) return;
    if (get_le16(link.first) == busy_retcode) refused(link, data + take, n - take, wait);
    link.answered = true;
}

}  // namespace

SocketLink::~SocketLink() { sock::close(handle); }

std::unique_ptr<SocketLink> open_socket_link(const std::string& port, int baud) {
    const auto [host, service] = split_address(port);
    auto link = std::make_unique<SocketLink>(sock::connect(host, service, port, serial_timeout), port);
    // As a serial port refuses a rate it cannot take, after opening.
    if (baud <= 0) throw std::runtime_error("couldn't set COM state");
    return link;
}

namespace net {

// Nothing to drop: the server sends nothing unasked but its refusal, and one
// whole frame per request (its own port's stale bytes it drops itself). A
// link in step holds nothing stale; one out of step is resynchronised, and
// the echo's answer is the last frame the server owes. Draining here would
// also let a server that keeps sending hold a call past its deadline.
void purge_input(const SerialPort& port) { link_of(port, "write failed"); }

// Bytes already handed to the network cannot be called back, and the rest of
// a frame cut short would run into the next request: the connection ends, so
// that every later call fails at once rather than talk to the server out of
// step.
void purge_output(const SerialPort& port) noexcept {
    port.socket->cut = true;
    sock::shutdown(port.socket->handle);
}

std::size_t write_some(const SerialPort& port, const uint8_t* data, std::size_t n, std::chrono::nanoseconds wait) {
    SocketLink& link = link_of(port, "write failed");
    return sock::send_some(link.handle, data, n, wait, link.name);
}

void clear_errors(const SerialPort&) {}

// The server owns the line: the answer's deadline starts once the request is
// handed to the network.
std::size_t output_queued(const SerialPort&) { return 0; }

std::size_t read_some(const SerialPort& port, uint8_t* out, std::size_t, std::size_t room,
                      std::chrono::nanoseconds wait) {
    SocketLink& link = link_of(port, "read failed");
    const std::size_t got = sock::recv_some(link.handle, out, room, wait, "read failed", link.name);
    if (!link.answered && got > 0) watch_first_header(link, out, got, wait);
    return got;
}

}  // namespace net

const SerialLayer socket_layer{net::purge_input, net::purge_output, net::write_some, net::clear_errors,
                               net::output_queued, net::read_some};

}  // namespace vorn::detail
