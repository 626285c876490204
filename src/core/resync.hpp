// Bringing a link back in step after an exchange that failed.
//
// Frames carry no sequence number, so no wait, however long, tells a late
// answer from the right one. Once an exchange ends without a fully checked
// answer (a time-out, a short or malformed frame, a failed write or transfer,
// a refusal whose payload was left unread), the link is out of step. Before
// the next request on it, an echo with a fresh random token goes out and
// everything up to that echo's own answer is dropped: the device answers in
// order, so whatever it still owed comes before it. If that answer does not
// come within the transport's usual deadline, the call fails with the
// transport's usual error and the link stays out of step. A link in step
// pays nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::detail {

// Token bytes of the echo: few enough for any device's limits (at least 128
// bytes each way), enough that stale bytes never match by chance.
inline constexpr std::size_t resync_token_size = 8;

// The echo that proves a link in step: its whole request frame and the one
// response frame that answers it.
struct Probe {
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
};

// A probe with a token never used before in this process, drawn from the
// system's random source, so that neither an earlier probe's answer nor one
// left by another program can be taken for it.
Probe fresh_probe();

// Finds a probe's answer in a byte stream (the serial line), wherever it
// starts: stale answers, their pieces and noise may come first.
class AnswerScan {
public:
    explicit AnswerScan(std::vector<uint8_t> answer);

    // How many more bytes can come before the answer is complete; reading no
    // more than this never reads past its end.
    std::size_t still_needed() const noexcept { return answer_.size() - matched_; }

    // Takes the next piece of the stream; true once the answer has come
    // whole. Bytes after it in the same piece are dropped.
    bool feed(const uint8_t* data, std::size_t n) noexcept;

private:
    std::vector<uint8_t> answer_;
    // Length of the longest end of the stream so far that begins the answer.
    std::size_t matched_ = 0;
};

// One exchange's view of its link. Constructed before anything is sent: on a
// link out of step it first calls resync(probe), which sends probe.request
// and reads until probe.answer has come, throwing the transport's own error
// otherwise. From then on the link counts as out of step until answered().
class ExchangeStep {
public:
    template <typename Resync>
    ExchangeStep(bool& out_of_step, Resync&& resync) : out_of_step_(out_of_step) {
        if (out_of_step_) std::forward<Resync>(resync)(fresh_probe());
        out_of_step_ = true;
    }
    ExchangeStep(const ExchangeStep&) = delete;
    ExchangeStep& operator=(const ExchangeStep&) = delete;

    // The whole answer has been read and nothing of it is left on the link,
    // whether it is then accepted or refused.
    void answered() noexcept { out_of_step_ = false; }

private:
    bool& out_of_step_;
};

}  // namespace vorn::detail
