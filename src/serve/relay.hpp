// vorn-serve's relay: one local bridge served to TCP clients, whole request
// frames in, whole response frames out, one exchange at a time in the order
// the requests came in. Native, so that waiting for the bridge never holds
// Python's interpreter lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/interface.hpp"

namespace vorn::serve {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int max_clients = 8;
};

class Relay {
public:
    // Listens at once (port 0 picks a free port); throws std::runtime_error
    // when it cannot. Events worth telling go to stderr, a line each.
    Relay(std::shared_ptr<Interface> bridge, Options options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // HOST:PORT as clients name it (an IPv6 host in brackets).
    const std::string& address() const { return address_; }

    // Serves until stop(); waits at most `seconds` and says whether it still runs.
    bool wait(double seconds);
    // Ends every connection and waits for an exchange under way; the bridge
    // is untouched afterwards. Safe from any thread, more than once.
    void stop();

private:
    struct Client;

    std::shared_ptr<Interface> bridge_;
    Options options_;
    std::string address_;
    int listen_fd_ = -1;
    // Readable once stopping: every wait in every thread watches it.
    int wake_[2] = {-1, -1};

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::list<std::unique_ptr<Client>> clients_;
    // Exchanges take turns by ticket, in the order their frames came in.
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::thread acceptor_;

    void accept_loop();
    void refuse(int fd);
    void serve_client(Client& client);
    bool read_frame(Client& client, std::vector<uint8_t>& frame);
    void exchange(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer, double queued_s);
    void reap_finished();
    void say(const std::string& line);
};

}  // namespace vorn::serve
