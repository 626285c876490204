// vorn-serve's relay: one local bridge served to TCP clients, whole request
// frames in, whole response frames out, one exchange at a time in the order
// the requests came in. What the bridge's CAN, LIN and UART instances receive
// is shared out to every client that reads them (fanout.hpp). Native, so
// that waiting for the bridge never holds Python's interpreter lock.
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

#include "fanout.hpp"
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

    // Serves until stop() or until the bridge is gone; waits at most
    // `seconds` and says whether it still serves.
    bool wait(double seconds);
    // Ends every connection and waits for an exchange under way; the bridge
    // is untouched afterwards. Safe from any thread, more than once.
    void stop();
    // Why the bridge is gone for good (unplugged, hung up), or empty.
    std::string gone() const;

private:
    struct Client;

    std::shared_ptr<Interface> bridge_;
    Options options_;
    std::string address_;
    int listen_fd_ = -1;
    // Readable once stopping: every wait in every thread watches it.
    int wake_[2] = {-1, -1};

    mutable std::mutex mutex_;
    // Stopping and stopped, for wait() and stop().
    std::condition_variable changed_;
    // A turn at the bridge has ended, for the exchanges in line. Apart from
    // changed_, so that ending a turn wakes no thread but those.
    std::condition_variable turn_;
    bool stopping_ = false;
    bool joining_ = false;
    bool stopped_ = false;
    std::string gone_;
    std::list<std::unique_ptr<Client>> clients_;
    // Exchanges take turns by ticket, in the order their frames came in.
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    ClientId next_id_ = 1;
    std::thread acceptor_;
    // Keeps shared CAN controllers and UART ports drained into the queues.
    std::thread drainer_;
    Fanout fan_;

    void accept_loop();
    void drain_loop();
    void request_stop();
    bool begin_turn();
    void end_turn();
    std::size_t live_clients();
    void refuse(int fd, const std::string& peer);
    void serve_client(Client& client);
    bool read_frame(Client& client, std::vector<uint8_t>& frame);
    bool ask(Request req, Response& resp, std::vector<uint8_t>& failure);
    void plain_exchange(const std::vector<uint8_t>& frame, std::vector<uint8_t>& answer);
    void stream_exchange(Client& client, StreamCall sc, const std::vector<uint8_t>& frame,
                         std::vector<uint8_t>& answer);
    bool queued_answer(Client& client, StreamCall sc, const std::vector<uint8_t>& frame,
                       std::vector<uint8_t>& answer);
    // Takes up to `most` frames (reads, for a UART port) from the bridge into
    // the queues; the count, or -1 when the bridge failed (its refusal into
    // `refusal` if given, else logged).
    int drain(uint32_t stream, int most, std::vector<uint8_t>* refusal = nullptr);
    void set_device_filter(uint32_t stream, Filter filter);
    void leave(Client& client);
    void reap_finished();
    void say(const std::string& line);
};

}  // namespace vorn::serve
