// Sharing what a served bridge receives (fanout.hpp).
#include "fanout.hpp"

#include <algorithm>

namespace vorn::serve {

StreamCall classify(const RequestHeader& h) {
    // The stream key packs the kind into the top 16 bits and the instance index into the low 16,
    // so periph_id 1 with periph_idx 2 becomes 0x00010002.
    const uint32_t stream = (static_cast<uint32_t>(h.periph_id) << 16) | h.periph_idx;
    const uint16_t fn = h.periph_fn, len = h.payload_len;
    Call call = Call::none;
    // Calls of any other length go to the bridge as they are, which refuses them.
    switch (h.periph_id) {
        case can_kind:
            // Writes match at any payload length, but reads, filters and modes must have the exact
            // lengths their payloads are decoded with later: 8 bytes for a filter, 1 for a mode.
            call = fn == can_read_fn && len == 0         ? Call::read
                   : fn == can_write_fn                  ? Call::write
                   : fn == can_set_filter_fn && len == 8 ? Call::set_filter
                   : fn == can_set_mode_fn && len == 1   ? Call::set_mode
                                                         : Call::none;
            break;
        case lin_kind:
            call = fn == lin_read_fn && len == 1       ? Call::read
                   : fn == lin_write_fn                ? Call::write
                   : fn == lin_set_mode_fn && len == 1 ? Call::set_mode
                                                       : Call::none;
            break;
        case uart_kind:
            call = fn == uart_read_fn && len == 2 ? Call::read : Call::none;
            break;
        default:
            break;
    }
    // An unshared call comes back as a default StreamCall with stream 0, so callers test only
    // `call`.
    return call == Call::none ? StreamCall{} : StreamCall{stream, call};
}

uint16_t kind_of(uint32_t stream) { return static_cast<uint16_t>(stream >> 16); }

std::string stream_name(uint32_t stream) {
    const uint16_t kind = kind_of(stream);
    // Any kind other than CAN or LIN is named UART, so stream 0x00080002 prints as "UART 2".
    const char* name = kind == can_kind ? "CAN" : kind == lin_kind ? "LIN" : "UART";
    return std::string(name) + " " + std::to_string(stream & 0xffff);
}

// An open filter passes everything, even payloads too short to hold an identifier. Otherwise the
// payload needs its 2-byte head plus a 32-bit little-endian identifier. For example, id 0x100 with
// mask 0x700 passes identifier 0x123, because 0x123 ^ 0x100 = 0x023 and 0x023 & 0x700 = 0.
bool Filter::passes(const std::vector<uint8_t>& answer) const {
    if (open()) return true;
    if (answer.size() < 6) return false;
    return ((get_le32(answer.data() + 2) ^ id) & mask) == 0;
}

Fanout::Stream* Fanout::find(uint32_t stream) {
    const auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : &it->second;
}

const Fanout::Stream* Fanout::find(uint32_t stream) const {
    const auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : &it->second;
}

// Both maps insert on first use, and an empty peer marks a Reader that was just created. The
// result is true only when the user count goes from one to two, not for a third or later user.
bool Fanout::use(uint32_t stream, ClientId client, const std::string& peer, bool reads) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream& s = streams_[stream];
    const bool was_shared = s.users.size() > 1;
    Reader& r = s.users[client];
    if (r.peer.empty()) {
        r.peer = peer;
        // A first user's filter is the one it set on the device.
        if (s.users.size() == 1) r.filter = s.device_filter;
    }
    // Reading status only ever turns on: a later write-only call leaves an existing reader
    // reading.
    r.reads = r.reads || reads;
    return !was_shared && s.users.size() > 1;
}

bool Fanout::shared(uint32_t stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Stream* s = find(stream);
    return s != nullptr && s->users.size() > 1;
}

bool Fanout::others_use(uint32_t stream, ClientId client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Stream* s = find(stream);
    // The map holds a client at most once, so the client itself accounts for at most one user, and
    // any further user is someone else.
    return s != nullptr && s->users.size() > (s->users.count(client) ? 1u : 0u);
}

bool Fanout::others_read(uint32_t stream, ClientId client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Stream* s = find(stream);
    if (s == nullptr) return false;
    return std::any_of(s->users.begin(), s->users.end(),
                       [client](const auto& u) { return u.first != client && u.second.reads; });
}

// Each reader's queue is capped: at queue_frames_max, the oldest frame is dropped and counted
// before the new one is appended, so dropped minus reported is the unlogged loss.
void Fanout::deliver(uint32_t stream, const std::vector<uint8_t>& frame, ClientId except) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr) return;
    for (auto& [id, r] : s->users) {
        if (id == except || !r.reads || !r.filter.passes(frame)) continue;
        if (r.frames.size() >= queue_frames_max) {
            r.frames.pop_front();
            ++r.dropped;
        }
        r.frames.push_back(frame);
    }
}

// UART bytes pass no filter. They are appended first and then trimmed from the front, so 65500
// queued bytes plus 100 arriving leave 65536, with 64 counted as dropped.
void Fanout::deliver_bytes(uint32_t stream, const std::vector<uint8_t>& bytes, ClientId except) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr) return;
    for (auto& [id, r] : s->users) {
        if (id == except || !r.reads) continue;
        r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
        if (r.bytes.size() > queue_bytes_max) {
            const std::size_t over = r.bytes.size() - queue_bytes_max;
            r.bytes.erase(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(over));
            r.dropped += over;
        }
    }
}

// For UART, up to `len` bytes are taken and the rest stay queued; with bytes queued and len 0 this
// returns true with an empty payload. Other kinds ignore `len` and hand over one whole frame.
bool Fanout::take(uint32_t stream, ClientId client, std::size_t len, std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr) return false;
    const auto r = s->users.find(client);
    if (r == s->users.end()) return false;
    if (kind_of(stream) == uart_kind) {
        if (r->second.bytes.empty()) return false;
        const std::size_t n = std::min(len, r->second.bytes.size());
        payload.assign(r->second.bytes.begin(), r->second.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        r->second.bytes.erase(r->second.bytes.begin(), r->second.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
    }
    if (r->second.frames.empty()) return false;
    payload = std::move(r->second.frames.front());
    r->second.frames.pop_front();
    return true;
}

// A client that has not used the stream is ignored; set_filter never creates users.
void Fanout::set_filter(uint32_t stream, ClientId client, Filter filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr) return;
    const auto r = s->users.find(client);
    if (r != s->users.end()) r->second.filter = filter;
}

Filter Fanout::device_filter(uint32_t stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Stream* s = find(stream);
    return s == nullptr ? Filter{} : s->device_filter;
}

// This creates the stream's entry if needed, so a filter set before any user exists is what use()
// gives the first user.
void Fanout::set_device_filter(uint32_t stream, Filter filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[stream].device_filter = filter;
}

// An open filter is returned both when the stream is shared and when it has no user at all.
Filter Fanout::wanted_filter(uint32_t stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Stream* s = find(stream);
    if (s == nullptr || s->users.size() != 1) return Filter{};
    return s->users.begin()->second.filter;
}

void Fanout::set_mode(uint32_t stream, uint8_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[stream].mode = mode;
}

// A stream whose mode was never recorded reads as mode 0.
uint8_t Fanout::mode(uint32_t stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Stream* s = find(stream);
    return s == nullptr ? 0 : s->mode;
}

// LIN is never drained, and a stream needs at least two users, one of them reading.
std::vector<uint32_t> Fanout::to_drain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> out;
    for (const auto& [stream, s] : streams_) {
        if (kind_of(stream) == lin_kind || s.users.size() < 2) continue;
        if (std::any_of(s.users.begin(), s.users.end(), [](const auto& u) { return u.second.reads; }))
            out.push_back(stream);
    }
    return out;
}

// The departing client's drops are reported before its Reader is erased, or that count would be
// lost. A CAN stream is flagged only when exactly one user remains and its own filter differs from
// the device's.
std::vector<uint32_t> Fanout::leave(ClientId client, std::vector<std::string>& lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> refilter;
    for (auto& [stream, s] : streams_) {
        const auto r = s.users.find(client);
        if (r == s.users.end()) continue;
        report(stream, r->second, lines);
        s.users.erase(r);
        if (kind_of(stream) == can_kind && s.users.size() == 1 &&
            !(s.users.begin()->second.filter == s.device_filter))
            refilter.push_back(stream);
    }
    return refilter;
}

// Callers hold mutex_. Only the drops since the last report are logged, then `reported` catches
// up, so dropped 10 and reported 4 reads "its 6 oldest frames dropped (10 in all)".
void Fanout::report(uint32_t stream, Reader& r, std::vector<std::string>& lines) {
    if (r.dropped == r.reported) return;
    const char* unit = kind_of(stream) == uart_kind ? "bytes" : "frames";
    lines.push_back(r.peer + " fell behind on " + stream_name(stream) + ": its " +
                    std::to_string(r.dropped - r.reported) + " oldest " + unit + " dropped (" +
                    std::to_string(r.dropped) + " in all)");
    r.reported = r.dropped;
}

std::vector<std::string> Fanout::take_reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    const auto now = Clock::now();
    // The limit is shared by every stream and client: at most one batch a second. last_report_
    // starts at construction, so nothing is reported in the first second.
    if (now - last_report_ < std::chrono::seconds(1)) return lines;
    last_report_ = now;
    for (auto& [stream, s] : streams_)
        for (auto& [id, r] : s.users) report(stream, r, lines);
    return lines;
}

}  // namespace vorn::serve
