// What a served bridge receives, shared among its clients: each client that
// reads a CAN controller, a LIN bus or a UART port gets everything it
// receives from its first read on, in its own bounded queue, as every socket
// bound to a host's CAN interface does. The relay (relay.cpp) does the
// exchanges with the bridge; this is the bookkeeping, under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/protocol.hpp"

namespace vorn::serve {

using Clock = std::chrono::steady_clock;
using ClientId = std::uint64_t;

inline constexpr uint16_t can_kind = 1;
inline constexpr uint16_t uart_kind = 8;
inline constexpr uint16_t lin_kind = 9;
// Command numbers the relay looks into.
inline constexpr uint16_t can_set_filter_fn = 0, can_set_mode_fn = 2, can_write_fn = 4, can_read_fn = 5;
inline constexpr uint16_t uart_write_fn = 1, uart_read_fn = 2;
inline constexpr uint16_t lin_set_mode_fn = 0, lin_write_fn = 5, lin_read_fn = 6;
inline constexpr uint8_t can_loopback_mode = 1;
inline constexpr uint8_t lin_commander_mode = 0;

// A client that falls behind loses its oldest frames past these.
inline constexpr std::size_t queue_frames_max = 4096;
inline constexpr std::size_t queue_bytes_max = 65536;

// A call on one controller that the relay shares out.
enum class Call { none, read, write, set_filter, set_mode };

struct StreamCall {
    // (periph_id << 16) | periph_idx of a CAN, LIN or UART instance.
    uint32_t stream = 0;
    Call call = Call::none;
};

// The shared call a request is, if any: only well-formed ones count.
StreamCall classify(const RequestHeader& h);
uint16_t kind_of(uint32_t stream);
// "CAN 0", "LIN 1", "UART 2", for the log.
std::string stream_name(uint32_t stream);

// An identifier filter as controllers apply it: a frame passes when its
// identifier matches `id` in every bit set in `mask`.
struct Filter {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool open() const { return mask == 0; }
    bool operator==(const Filter&) const = default;
    // `answer` is a can_read answer's payload: the identifier follows the 16-bit head.
    bool passes(const std::vector<uint8_t>& answer) const;
};

class Fanout {
public:
    // A client's successful call on a stream makes it one of the stream's
    // users (`reads`: a reader too, whose queue starts now). Returns true
    // when the stream has just become shared (a second user).
    bool use(uint32_t stream, ClientId client, const std::string& peer, bool reads);
    // More than one client uses the stream: frames come from the relay's
    // queues and the device's filter stays open.
    bool shared(uint32_t stream) const;
    // Users, or readers, other than `client`.
    bool others_use(uint32_t stream, ClientId client) const;
    bool others_read(uint32_t stream, ClientId client) const;

    // A received frame (a can_read or lin_read answer's payload) to every
    // reader but `except` whose filter passes it; UART bytes to every reader.
    void deliver(uint32_t stream, const std::vector<uint8_t>& frame, ClientId except = 0);
    void deliver_bytes(uint32_t stream, const std::vector<uint8_t>& bytes, ClientId except = 0);

    // The client's next queued frame, or up to `len` queued bytes (UART),
    // into `payload`; false when it has nothing queued.
    bool take(uint32_t stream, ClientId client, std::size_t len, std::vector<uint8_t>& payload);

    // The filter this client asked for (applied by the relay while shared),
    // and the one on the device as the relay last set or saw it.
    void set_filter(uint32_t stream, ClientId client, Filter filter);
    Filter device_filter(uint32_t stream) const;
    void set_device_filter(uint32_t stream, Filter filter);
    // The filter the device should have: open while shared, else its one user's.
    Filter wanted_filter(uint32_t stream) const;

    void set_mode(uint32_t stream, uint8_t mode);
    uint8_t mode(uint32_t stream) const;

    // Shared CAN and UART streams with a reader, which the relay keeps
    // draining from the device.
    std::vector<uint32_t> to_drain() const;

    // The client is gone; returns the CAN streams whose device filter should
    // now change (back to the one user's own). `lines` gets what it lost
    // since it was last told.
    std::vector<uint32_t> leave(ClientId client, std::vector<std::string>& lines);

    // Lines for the log, at most one a second for each client: the frames
    // that clients lost since they were last told.
    std::vector<std::string> take_reports();

private:
    struct Reader {
        std::string peer;
        bool reads = false;
        Filter filter;
        std::deque<std::vector<uint8_t>> frames;
        std::deque<uint8_t> bytes;
        std::uint64_t dropped = 0;
        std::uint64_t reported = 0;
    };
    struct Stream {
        // Every user, in the order of first use; readers have reads set.
        std::map<ClientId, Reader> users;
        Filter device_filter;
        uint8_t mode = 0;
    };

    // The stream's state, or null; the caller holds mutex_.
    Stream* find(uint32_t stream);
    const Stream* find(uint32_t stream) const;
    static void report(uint32_t stream, Reader& r, std::vector<std::string>& lines);

    mutable std::mutex mutex_;
    std::map<uint32_t, Stream> streams_;
    Clock::time_point last_report_ = Clock::now();
};

}  // namespace vorn::serve
