// vorn-serve's relay (relay.hpp). One thread accepts; each client has a
// thread of its own that reads whole frames and takes its turn at the
// bridge; one more drains shared receive queues. Every wait also watches the
// stop pipe, so stop() ends them all.
#include "relay.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "errors.hpp"
#include "posix_fd.hpp"
#include "socket_link.hpp"

namespace vorn::serve {

namespace {

// A request that waited in line longer than the client's answer deadline
// has been given up by its client: the bridge never sees it.
constexpr auto client_deadline = std::chrono::seconds(2);
// A client that sends part of a frame and then nothing for this long is gone.
constexpr int frame_stall_ms = 10'000;
// How long a client may take to read its answer before it counts as gone.
constexpr int answer_send_ms = 2'000;
// Refused connections linger this long for their first request, so that the
// refusal (socket_link.hpp) is read before the connection closes.
constexpr int refusal_linger_ms = 2'000;
constexpr std::size_t refusals_max = 32;
// A read with nothing queued takes at most this many frames from the device
// to find one that the client's filter passes; the drainer at most this many
// a turn, so that clients' requests come in between.
constexpr int fetch_max = 64;
constexpr int drain_turn_max = 32;
// How often shared queues are drained while the bridge has nothing: from
// 1 ms after the last frame, doubling up to 8 ms (the virtual bridge's 64
// frames of FIFO last 8 ms at 1 Mbit/s), so that an idle serial link is not
// kept busy; and after the bridge failed, or while nothing is shared.
constexpr auto drain_idle_min = std::chrono::milliseconds(1);
constexpr auto drain_idle_max = std::chrono::milliseconds(8);
constexpr auto drain_after_failure = std::chrono::milliseconds(200);
constexpr auto drain_none = std::chrono::milliseconds(20);

std::mutex say_mutex;

std::string errno_text(int err) { return std::strerror(err); }

std::string address_of(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

// As a client's end: no delay, keep-alive; and non-blocking.
void tune(int fd) {
    detail::sock::tune(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits for `events` on fd or for the stop pipe: 1 ready, 0 time up, -1 stop
// or failure.
int wait_for(int fd, short events, int wake, int ms) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    while (true) {
        const int rc = ::poll(p, 2, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || p[1].revents) return -1;
        return rc == 0 ? 0 : 1;
    }
}

// Sends all of data within answer_send_ms of no progress.
bool send_all(int fd, const uint8_t* data, std::size_t n, int wake) {
    while (n > 0) {
        const ssize_t done = ::send(fd, data, n, detail::posix::send_nosignal);
        if (done > 0) {
            data += done;
            n -= static_cast<std::size_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait_for(fd, POLLOUT, wake, answer_send_ms) != 1) return false;
    }
    return true;
}

struct Refused {
    int fd;
    Clock::time_point until;
};

// A connection whose peer has closed it (or sent its last bytes): its place
// is free, whether or not its thread has noticed yet.
bool hung_up(int fd) {
#ifdef POLLRDHUP
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
    uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

// A bridge that answers with these is gone (unplugged, hung up) and never
// comes back on this descriptor or handle.
bool gone_for_good(const std::exception& e) {
    const auto* caused = dynamic_cast<const detail::CausedError*>(&e);
    if (caused == nullptr) return false;
    const int err = caused->os_errno();
    return err == EIO || err == ENXIO || err == ENODEV;
}

std::vector<uint8_t> answer_frame(int16_t retcode, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(response_header_size + payload.size());
    encode_header(ResponseHeader{retcode, static_cast<uint16_t>(payload.size())}, frame.data());
    std::copy(payload.begin(), payload.end(), frame.begin() + response_header_size);
    return frame;
}

Request request(uint32_t stream, uint16_t fn, std::vector<uint8_t> payload = {}) {
    Request req;
    req.header = RequestHeader{kind_of(stream), static_cast<uint16_t>(stream & 0xffff), fn,
                               static_cast<uint16_t>(payload.size())};
    req.payload = std::move(payload);
    return req;
}

std::vector<uint8_t> le16(std::size_t v) {
    std::vector<uint8_t> out(2);
    put_le16(out.data(), static_cast<uint16_t>(v));
    return out;
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s);
    return text;
}

}  // namespace

struct Relay::Client {
    ClientId id;
    int fd;
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
    // When it last sent a request or took an answer, for the busy refusal.
    std::atomic<Clock::rep> active{Clock::now().time_since_epoch().count()};

    void touch() { active = Clock::now().time_since_epoch().count(); }
    double idle_s() const {
        return std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(active.load())))
            .count();
    }
};

void Relay::say(const std::string& line) {
    std::lock_guard<std::mutex> lock(say_mutex);
    std::fprintf(stderr, "vorn-serve: %s\n", line.c_str());
    std::fflush(stderr);
}

Relay::Relay(std::shared_ptr<Interface> bridge, Options options)
    : bridge_(std::move(bridge)), options_(std::move(options)) {
    if (options_.max_clients < 1) throw std::runtime_error("the client limit must be at least 1");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(options_.port);
    const int rc = ::getaddrinfo(options_.host.empty() ? nullptr : options_.host.c_str(), service.c_str(), &hints,
                                 &found);
    const std::string where = options_.host + ":" + service;
    if (rc != 0) throw std::runtime_error("cannot listen on " + where + ": " + ::gai_strerror(rc));
    int err = EADDRNOTAVAIL;
    for (const addrinfo* ai = found; ai != nullptr && listen_fd_ < 0; ai = ai->ai_next) {
        const int fd = detail::posix::socket_cloexec(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
            listen_fd_ = fd;
        } else {
            err = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + where + ": " + errno_text(err));
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = address_of(addr);
    if (detail::posix::pipe_cloexec(wake_) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen: " + errno_text(errno));
    }
    acceptor_ = std::thread(&Relay::accept_loop, this);
    drainer_ = std::thread(&Relay::drain_loop, this);
}

Relay::~Relay() {
    stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

bool Relay::wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
    return !stopping_;
}

std::string Relay::gone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_;
}

void Relay::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        changed_.notify_all();
        turn_.notify_all();
    }
    const char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void Relay::stop() {
    request_stop();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (joining_) {
            changed_.wait(lock, [this] { return stopped_; });
            return;
        }
        joining_ = true;
    }
    if (acceptor_.joinable()) acceptor_.join();
    if (drainer_.joinable()) drainer_.join();
    // The threads see the stop pipe; one in an exchange finishes it first, so
    // the bridge is left between exchanges.
    std::list<std::unique_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients.swap(clients_);
    }
    for (auto& c : clients) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->thread.join();
        ::close(c->fd);
    }
    ::close(listen_fd_);
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

bool Relay::begin_turn() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket || stopping_; });
    return !stopping_;
}

void Relay::end_turn() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++serving_;
    turn_.notify_all();
}

void Relay::reap_finished() {
    std::list<std::unique_ptr<Client>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto next = std::next(it);
            if ((*it)->done) finished.splice(finished.end(), clients_, it);
            it = next;
        }
    }
    for (auto& c : finished) {
        c->thread.join();
        ::close(c->fd);
    }
}

std::size_t Relay::live_clients() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : clients_) n += !c->done && !hung_up(c->fd);
    return n;
}

void Relay::refuse(int fd, const std::string& peer) {
    std::string text = "the bridge is busy: vorn-serve at " + address_ + " serves its limit of " +
                       std::to_string(options_.max_clients) + " clients (--max-clients); held by";
    {
        // As many holders as the client's refusal text takes, then how many more.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<const Client*> holders;
        for (const auto& c : clients_)
            if (!c->done && !hung_up(c->fd)) holders.push_back(c.get());
        std::size_t left = holders.size();
        for (const Client* c : holders) {
            const std::string holder = " " + c->peer + " (idle " + seconds_text(c->idle_s()) + " s)";
            const std::string more = " and " + std::to_string(left) + " more";
            if (text.size() + holder.size() + more.size() + 1 > detail::busy_text_max) {
                text += more;
                break;
            }
            text += (left == holders.size() ? "" : ",") + holder;
            --left;
        }
    }
    say(peer + " refused: " + text.substr(text.find("--max-clients); ") + 16));
    const std::vector<uint8_t> frame =
        answer_frame(static_cast<int16_t>(detail::busy_retcode), std::vector<uint8_t>(text.begin(), text.end()));
    // A fresh connection's buffer takes these few bytes at once.
    if (::send(fd, frame.data(), frame.size(), detail::posix::send_nosignal | MSG_DONTWAIT) < 0) return;
    ::shutdown(fd, SHUT_WR);
}

void Relay::accept_loop() {
    std::vector<Refused> refused;
    std::vector<pollfd> fds;
    while (true) {
        fds.assign({{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}});
        for (const auto& r : refused) fds.push_back({r.fd, POLLIN, 0});
        const int rc = ::poll(fds.data(), fds.size(), refused.empty() ? 1000 : 100);
        if (rc < 0 && errno != EINTR) {
            say("accepting failed: " + errno_text(errno));
            break;
        }
        if (fds[0].revents) break;
        // A refused client's first request (or its close) ends its linger.
        const auto now = Clock::now();
        std::vector<Refused> lingering;
        for (std::size_t i = 0; i < refused.size(); ++i) {
            uint8_t scratch[256];
            const bool readable = fds[i + 2].revents != 0;
            const bool over = now >= refused[i].until ||
                              (readable && ::recv(refused[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0);
            if (over) {
                ::close(refused[i].fd);
            } else {
                lingering.push_back(refused[i]);
            }
        }
        refused.swap(lingering);
        reap_finished();
        if (!(fds[1].revents & POLLIN)) continue;

        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = detail::posix::accept_cloexec(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (fd < 0) {
            // Out of descriptors, a connection reset before it was taken: the
            // next one may work.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                say("accept: " + errno_text(errno));
            continue;
        }
        tune(fd);
        const std::string peer = address_of(addr);
        if (live_clients() >= static_cast<std::size_t>(options_.max_clients)) {
            refuse(fd, peer);
            if (refused.size() < refusals_max) {
                refused.push_back({fd, Clock::now() + std::chrono::milliseconds(refusal_linger_ms)});
            } else {
                ::close(fd);
            }
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->peer = peer;
        std::unique_lock<std::mutex> lock(mutex_);
        client->id = next_id_++;
        Client& c = *client;
        clients_.push_back(std::move(client));
        c.thread = std::thread(&Relay::serve_client, this, std::ref(c));
        lock.unlock();
        say(peer + " connected");
    }
    for (const auto& r : refused) ::close(r.fd);
}

bool Relay::read_frame(Client& client, std::vector<uint8_t>& frame) {
    frame.resize(request_header_size);
    std::size_t have = 0;
    std::size_t need = request_header_size;
    // The rest of a frame has usually come with its header: it is read
    // before waiting for it.
    bool wait = true;
    while (have < need) {
        if (wait) {
            // Between frames a client may stay quiet as long as it likes.
            const int rc = wait_for(client.fd, POLLIN, wake_[0], have == 0 ? -1 : frame_stall_ms);
            if (rc < 0) return false;
            if (rc == 0) {
                say(client.peer + " sent part of a frame and then nothing for " +
                    std::to_string(frame_stall_ms / 1000) + " s: disconnected");
                return false;
            }
        }
        const ssize_t got = ::recv(client.fd, frame.data() + have, need - have, 0);
        wait = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (got < 0 && (errno == EINTR || wait)) continue;
        if (got <= 0) {
            if (have > 0) say(client.peer + " left in the middle of a frame");
            return false;
        }
        have += static_cast<std::size_t>(got);
        if (have == request_header_size) {
            const std::size_t payload = decode_request_header(frame.data()).payload_len;
            if (payload > bridge_->req_max_size) {
                say(client.peer + " sent a request of " + std::to_string(payload) +
                    " payload bytes, more than the bridge takes (" + std::to_string(bridge_->req_max_size) +
                    "): disconnected");
                return false;
            }
            need += payload;
            frame.resize(need);
        }
    }
    return true;
}

bool Relay::ask(Request req, Response& resp, std::vector<uint8_t>& failure) {
    failure.clear();
    try {
        resp = bridge_->send_request(std::move(req));
        return true;
    } catch (const std::exception& e) {
        const std::string message = e.what();
        const std::string refused = "bad response ";
        if (message.rfind(refused, 0) == 0) {
            // The bridge refused, or announced more than it may send: the
            // client hears the same, so that it fails with the same message.
            // Clients are told no larger limit than the relay's (plain_exchange).
            const int retcode = std::stoi(message.substr(refused.size()));
            const auto too_long = static_cast<uint16_t>(std::min<std::size_t>(bridge_->resp_max_size + 1, 0xffff));
            failure.resize(response_header_size);
            encode_header(ResponseHeader{static_cast<int16_t>(retcode), retcode == 0 ? too_long : uint16_t{0}},
                          failure.data());
            return false;
        }
        std::string cause;
        if (const auto* caused = dynamic_cast<const detail::CausedError*>(&e)) {
            cause = ": " + caused->reason();
            if (!caused->filename().empty()) cause += ": " + caused->filename();
        }
        if (gone_for_good(e)) {
            // Never served again: whatever supervises vorn-serve starts it anew.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (gone_.empty()) gone_ = message + cause;
            }
            request_stop();
            return false;
        }
        // Nothing goes back: the client's own deadline runs out as it would
        // on the bridge itself.
        say("the bridge: " + message + (cause.empty() ? "" : " (" + cause.substr(2) + ")"));
        return false;
    }
}

void Relay::plain_exchange(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer) {
    Request req;
    req.header = decode_request_header(frame.data());
    req.payload.assign(frame.begin() + request_header_size, frame.end());
    const RequestHeader h = req.header;
    Response resp;
    if (!ask(std::move(req), resp, answer)) return;
    // The limits a client learns are at most the relay's own, which it took
    // from the bridge at start: a bridge that raised them since cannot get
    // longer frames through, and an over-long answer must stay one for the client.
    constexpr uint16_t req_max_fn = 3, resp_max_fn = 4;
    if (h.periph_id == 0 && (h.periph_fn == req_max_fn || h.periph_fn == resp_max_fn) && resp.payload.size() == 2) {
        const std::size_t own = h.periph_fn == req_max_fn ? bridge_->req_max_size : bridge_->resp_max_size;
        if (get_le16(resp.payload.data()) > own) put_le16(resp.payload.data(), static_cast<uint16_t>(own));
    }
    answer = answer_frame(resp.header.retcode, resp.payload);
}

bool Relay::queued_answer(Client& client, StreamCall sc, const std::vector<uint8_t>& frame,
                          std::vector<uint8_t>& answer) {
    const bool uart = kind_of(sc.stream) == uart_kind;
    const std::size_t len =
        uart ? std::min<std::size_t>(get_le16(frame.data() + request_header_size), bridge_->resp_max_size) : 0;
    std::vector<uint8_t> taken;
    if (!fan_.take(sc.stream, client.id, len, taken)) return false;
    answer = answer_frame(0, taken);
    return true;
}

int Relay::drain(uint32_t stream, int most, std::vector<uint8_t>* refusal) {
    const bool uart = kind_of(stream) == uart_kind;
    int got = 0;
    for (; got < most; ++got) {
        Request req = uart ? request(stream, uart_read_fn, le16(std::min<std::size_t>(bridge_->resp_max_size, 0xffff)))
                           : request(stream, can_read_fn);
        Response resp;
        std::vector<uint8_t> failure;
        if (!ask(std::move(req), resp, failure)) {
            if (refusal != nullptr) {
                *refusal = std::move(failure);
            } else if (!failure.empty()) {
                say("the bridge refused a read of " + stream_name(stream) + ": bad response " +
                    std::to_string(decode_header(failure.data()).retcode));
            }
            return -1;
        }
        if (resp.payload.empty()) break;
        if (uart) {
            fan_.deliver_bytes(stream, resp.payload);
        } else {
            fan_.deliver(stream, resp.payload);
        }
    }
    return got;
}

void Relay::set_device_filter(uint32_t stream, Filter filter) {
    if (fan_.device_filter(stream) == filter) return;
    std::vector<uint8_t> payload(8);
    put_le32(payload.data(), filter.id);
    put_le32(payload.data() + 4, filter.mask);
    Response resp;
    std::vector<uint8_t> failure;
    if (ask(request(stream, can_set_filter_fn, std::move(payload)), resp, failure)) {
        fan_.set_device_filter(stream, filter);
    } else if (!failure.empty()) {
        say("the bridge refused the filter of " + stream_name(stream) + ": bad response " +
            std::to_string(decode_header(failure.data()).retcode));
    }
}

void Relay::stream_exchange(Client& client, StreamCall sc, const std::vector<uint8_t>& frame,
                            std::vector<uint8_t>& answer) {
    const uint16_t kind = kind_of(sc.stream);
    std::vector<uint8_t> payload(frame.begin() + request_header_size, frame.end());
    const auto share = [&](bool reads) {
        if (fan_.use(sc.stream, client.id, client.peer, reads) && kind == can_kind)
            set_device_filter(sc.stream, Filter{});     // open while shared
    };
    Response resp;
    switch (sc.call) {
        case Call::read:
            // Queued first: the drainer may have filled the queue while this waited.
            if (queued_answer(client, sc, frame, answer)) return;
            if (fan_.shared(sc.stream) && kind != lin_kind) {
                // Frames go to every reader from their first read on.
                share(true);
                for (int i = 0; i < fetch_max; ++i) {
                    // A refusal goes to the client as its own read's would.
                    const int got = drain(sc.stream, 1, &answer);
                    if (got < 0 || queued_answer(client, sc, frame, answer)) return;
                    if (got == 0) break;
                }
                answer = answer_frame(0, {});
                return;
            }
            // The client's own read: a LIN commander's starts a frame on the bus.
            if (!ask(request(sc.stream, decode_request_header(frame.data()).periph_fn, payload), resp, answer))
                return;
            share(true);
            if (!resp.payload.empty()) {
                if (kind == uart_kind) {
                    fan_.deliver_bytes(sc.stream, resp.payload, client.id);
                } else {
                    fan_.deliver(sc.stream, resp.payload, client.id);
                }
            }
            break;
        case Call::write: {
            if (!ask(request(sc.stream, decode_request_header(frame.data()).periph_fn, payload), resp, answer))
                return;
            share(false);
            // The others see it as a frame from another node; the device
            // hands it back to everyone itself in loopback.
            const bool on_bus = kind == can_kind ? fan_.mode(sc.stream) != can_loopback_mode
                                                 : fan_.mode(sc.stream) == lin_commander_mode;
            if (on_bus && fan_.others_read(sc.stream, client.id)) {
                // What the controller received before goes first.
                if (kind == can_kind && fan_.shared(sc.stream)) drain(sc.stream, fetch_max);
                std::vector<uint8_t> copy = le16(0);
                copy.insert(copy.end(), payload.begin(), payload.end());
                fan_.deliver(sc.stream, copy, client.id);
            }
            break;
        }
        case Call::set_filter:
            if (fan_.others_use(sc.stream, client.id)) {
                // Shared: the client's own filter, applied here.
                share(false);
                fan_.set_filter(sc.stream, client.id, Filter{get_le32(payload.data()), get_le32(payload.data() + 4)});
                set_device_filter(sc.stream, Filter{});
                answer = answer_frame(0, {});
                return;
            }
            if (!ask(request(sc.stream, can_set_filter_fn, payload), resp, answer)) return;
            fan_.set_device_filter(sc.stream, Filter{get_le32(payload.data()), get_le32(payload.data() + 4)});
            share(false);
            fan_.set_filter(sc.stream, client.id, fan_.device_filter(sc.stream));
            break;
        case Call::set_mode:
            if (!ask(request(sc.stream, decode_request_header(frame.data()).periph_fn, payload), resp, answer))
                return;
            fan_.set_mode(sc.stream, payload[0]);
            break;
        case Call::none:
            break;
    }
    answer = answer_frame(resp.header.retcode, resp.payload);
}

void Relay::leave(Client& client) {
    std::vector<std::string> lines;
    const std::vector<uint32_t> refilter = fan_.leave(client.id, lines);
    for (const auto& line : lines) say(line);
    if (refilter.empty() || !begin_turn()) return;
    // The one client left gets its own filter back on the device.
    for (const uint32_t stream : refilter) set_device_filter(stream, fan_.wanted_filter(stream));
    end_turn();
}

void Relay::drain_loop() {
    auto idle = drain_idle_min;
    while (true) {
        const std::vector<uint32_t> streams = fan_.to_drain();
        int got = 0;
        bool failed = false;
        if (!streams.empty()) {
            if (!begin_turn()) return;
            for (const uint32_t stream : streams) {
                const int n = drain(stream, drain_turn_max);
                failed = failed || n < 0;
                got += std::max(n, 0);
            }
            end_turn();
            for (const auto& line : fan_.take_reports()) say(line);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (got > 0 && !failed) {
            if (stopping_) return;
            idle = drain_idle_min;
            continue;
        }
        const auto pause = failed ? drain_after_failure : streams.empty() ? drain_none : idle;
        idle = std::min(idle * 2, drain_idle_max);
        if (changed_.wait_for(lock, pause, [this] { return stopping_; })) return;
    }
}

void Relay::serve_client(Client& client) {
    std::vector<uint8_t> frame;
    std::vector<uint8_t> answer;
    while (read_frame(client, frame)) {
        client.touch();
        const auto arrived = Clock::now();
        const StreamCall sc = classify(decode_request_header(frame.data()));
        answer.clear();
        if (sc.call != Call::read || !queued_answer(client, sc, frame, answer)) {
            if (!begin_turn()) break;
            const double queued = std::chrono::duration<double>(Clock::now() - arrived).count();
            if (queued > std::chrono::duration<double>(client_deadline).count()) {
                say("a request waited " + std::to_string(queued) +
                    " s for the bridge; its client has given up on it");
            } else if (sc.call != Call::none) {
                stream_exchange(client, sc, frame, answer);
            } else {
                plain_exchange(frame, answer);
            }
            end_turn();
        }
        if (!answer.empty() && !send_all(client.fd, answer.data(), answer.size(), wake_[0])) {
            say(client.peer + " did not take its answer: disconnected");
            break;
        }
        client.touch();
        for (const auto& line : fan_.take_reports()) say(line);
    }
    leave(client);
    say(client.peer + " disconnected");
    client.done = true;
}

}  // namespace vorn::serve
