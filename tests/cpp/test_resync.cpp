// The probe that brings a link back in step, and the search for its answer
// in a stream that may hold anything before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "resync.hpp"
#include "scripted_interface.hpp"

using vorn::test::Bytes;
using vorn::test::request_frame;
using vorn::test::response_frame;
using namespace vorn::detail;

namespace {

TEST(Probe, IsAnEchoOfAFreshTokenAndItsExactAnswer) {
    const Probe a = fresh_probe();
    const Probe b = fresh_probe();
    const Bytes token(a.request.begin() + vorn::request_header_size, a.request.end());
    ASSERT_EQ(token.size(), resync_token_size);
    EXPECT_EQ(a.request, request_frame(0, 0, 2, token));
    EXPECT_EQ(a.answer, response_frame(token));
    EXPECT_NE(a.request, b.request);
}

struct Stream {
    const char* name;
    Bytes answer;
    Bytes before;  // what comes ahead of the answer
    bool found;    // false: `before` itself holds no answer and none follows
};

class Scan : public ::testing::TestWithParam<Stream> {};

// Read as a transport reads: never more than can still belong to the
// answer, in pieces of any size up to that. The search stops right at the
// answer's end, so nothing sent after it is taken.
TEST_P(Scan, FindsTheAnswerAndStopsAtItsEnd) {
    const Stream& c = GetParam();
    Bytes stream = c.before;
    if (c.found) stream.insert(stream.end(), c.answer.begin(), c.answer.end());
    const Bytes after{0xEE, 0xEE};
    stream.insert(stream.end(), after.begin(), after.end());
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        AnswerScan scan(c.answer);
        std::size_t at = 0;
        bool found = false;
        while (!found && at < stream.size()) {
            const std::size_t n = std::min({piece, scan.still_needed(), stream.size() - at});
            found = scan.feed(stream.data() + at, n);
            at += n;
        }
        EXPECT_EQ(found, c.found) << "pieces of " << piece;
        if (c.found) {
            EXPECT_EQ(at, stream.size() - after.size()) << "pieces of " << piece;
        }
    }
}

const Bytes token{1, 2, 3, 4, 5, 6, 7, 8};

Bytes cut(Bytes frame) {
    frame.pop_back();
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scan,
    ::testing::Values(
        Stream{"alone", response_frame(token), {}, true},
        Stream{"after_a_stale_answer", response_frame(token), response_frame({9, 9}), true},
        Stream{"after_zeros_that_read_as_empty_answers", response_frame(token), Bytes(40, 0), true},
        Stream{"after_a_refusal_carrying_the_token", response_frame(token), response_frame(token, -5), true},
        // A false start that shares the answer's beginning must not hide
        // the answer that begins inside it.
        Stream{"inside_a_false_start", {1, 2, 1, 3}, {1, 2}, true},
        Stream{"after_a_repeated_first_byte", {1, 1, 2}, {1, 1, 1}, true},
        Stream{"an_older_token_is_no_answer", response_frame(token),
               response_frame({1, 2, 3, 4, 5, 6, 7, 9}), false},
        Stream{"a_cut_answer_is_none", response_frame(token), cut(response_frame(token)), false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
