// vorn-serve's relay (relay.hpp). One thread accepts; each client has a
// thread of its own that reads whole frames and takes its turn at the
// bridge. Every wait also watches the stop pipe, so stop() ends them all.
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

using Clock = std::chrono::steady_clock;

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

}  // namespace

struct Relay::Client {
    int fd;
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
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
}

Relay::~Relay() {
    stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

bool Relay::wait(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopped_; });
    return !stopped_;
}

void Relay::stop() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) {
            changed_.wait(lock, [this] { return stopped_; });
            return;
        }
        stopping_ = true;
        changed_.notify_all();
        turn_.notify_all();
    }
    const char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    if (acceptor_.joinable()) acceptor_.join();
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

void Relay::refuse(int fd) {
    const std::string text = "the bridge is busy: vorn-serve at " + address_ + " serves its limit of " +
                             std::to_string(options_.max_clients) + " clients (--max-clients)";
    std::vector<uint8_t> frame(response_header_size + text.size());
    encode_header(ResponseHeader{static_cast<int16_t>(detail::busy_retcode), static_cast<uint16_t>(text.size())},
                  frame.data());
    std::memcpy(frame.data() + response_header_size, text.data(), text.size());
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
        std::unique_lock<std::mutex> lock(mutex_);
        if (clients_.size() >= static_cast<std::size_t>(options_.max_clients)) {
            lock.unlock();
            say(peer + " refused: " + std::to_string(options_.max_clients) + " clients connected already");
            refuse(fd);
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

void Relay::exchange(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer, double queued_s) {
    answer.clear();
    if (queued_s > std::chrono::duration<double>(client_deadline).count()) {
        say("a request waited " + std::to_string(queued_s) + " s for the bridge; its client has given up on it");
        return;
    }
    Request req;
    req.header = decode_request_header(frame.data());
    req.payload.assign(frame.begin() + request_header_size, frame.end());
    try {
        const Response resp = bridge_->send_request(std::move(req));
        answer.resize(response_header_size + resp.payload.size());
        encode_header(resp.header, answer.data());
        std::copy(resp.payload.begin(), resp.payload.end(), answer.begin() + response_header_size);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        const std::string refused = "bad response ";
        if (message.rfind(refused, 0) == 0) {
            // The bridge refused, or announced more than it may send: the
            // client hears the same, so that it fails with the same message.
            const int retcode = std::stoi(message.substr(refused.size()));
            const auto too_long = static_cast<uint16_t>(std::min<std::size_t>(bridge_->resp_max_size + 1, 0xffff));
            answer.resize(response_header_size);
            encode_header(ResponseHeader{static_cast<int16_t>(retcode), retcode == 0 ? too_long : uint16_t{0}},
                          answer.data());
            return;
        }
        std::string cause;
        if (const auto* caused = dynamic_cast<const detail::CausedError*>(&e))
            cause = " (" + caused->reason() + ")";
        // Nothing goes back: the client's own deadline runs out as it would
        // on the bridge itself.
        say("the bridge: " + message + cause);
    }
}

void Relay::serve_client(Client& client) {
    std::vector<uint8_t> frame;
    std::vector<uint8_t> answer;
    while (read_frame(client, frame)) {
        const auto arrived = Clock::now();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const std::uint64_t ticket = next_ticket_++;
            turn_.wait(lock, [&] { return serving_ == ticket || stopping_; });
            if (stopping_) break;
        }
        const double queued = std::chrono::duration<double>(Clock::now() - arrived).count();
        exchange(frame, answer, queued);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++serving_;
            turn_.notify_all();
        }
        if (!answer.empty() && !send_all(client.fd, answer.data(), answer.size(), wake_[0])) {
            say(client.peer + " did not take its answer: disconnected");
            break;
        }
    }
    say(client.peer + " disconnected");
    client.done = true;
}

}  // namespace vorn::serve
