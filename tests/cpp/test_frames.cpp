// Frame encoding, the shared request check and the response-header check.
#include <gtest/gtest.h>

#include "scripted_interface.hpp"

using namespace vorn;
using vorn::test::Bytes;
using vorn::test::ScriptedInterface;

// Each 16-bit field goes low byte first, in field order, making 8 bytes.
TEST(Frames, HeaderEncodesLittleEndianInFieldOrder) {
    uint8_t out[8];
    encode_header({0x0102, 0x0304, 0x0506, 0xA0B0}, out);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0xB0, 0xA0}));
}

TEST(Frames, ResponseHeaderDecodesSignedStatus) {
    // The status is signed: FE FF is 0xFFFE, which reads as -2, while the length bytes 34 12 give
    // 0x1234.
    const uint8_t in[4] = {0xFE, 0xFF, 0x34, 0x12};
    const ResponseHeader h = decode_header(in);
    EXPECT_EQ(h.retcode, -2);
    EXPECT_EQ(h.payload_len, 0x1234);
}

TEST(Frames, NumInstRequestMatchesDocumentedBytes) {
    vorn::test::ScriptedDevice d;
    d.iface->answer({0x02, 0x00});
    EXPECT_EQ(d.dev.num_inst(InstID::CAN), 2);
    // The header {0, 0, 1, 2} means peripheral 0, index 0, function 1 and 2 payload bytes. It is
    // followed by the kind, 1 for CAN.
    EXPECT_EQ(d.iface->sent.at(0), (Bytes{0, 0, 0, 0, 1, 0, 2, 0, 1, 0}));
}

// The request check: oversized or inconsistent requests are refused before
// anything reaches the wire.
struct RequestCase {
    const char* name;
    uint16_t payload_len;
    std::size_t payload_size;
    bool accepted;
};

class RequestCheck : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestCheck, RefusesBeforeTransmission) {
    const RequestCase& c = GetParam();
    ScriptedInterface iface;
    // An answer is queued so that an accepted request completes; a refused one must leave sent
    // empty.
    iface.answer({});
    Request req;
    req.header.payload_len = c.payload_len;
    req.payload.assign(c.payload_size, 0xAA);
    if (c.accepted) {
        EXPECT_NO_THROW(iface.send_request(req));
        ASSERT_EQ(iface.sent.size(), 1u);
        EXPECT_EQ(iface.sent[0].size(), 8 + c.payload_size);
    } else {
        try {
            iface.send_request(req);
            FAIL() << "request accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "request payload size too large");
        }
        EXPECT_TRUE(iface.sent.empty());
    }
}

// 128 payload bytes is the limit. A header length that disagrees with the payload size, either
// way, is refused with the same message.
INSTANTIATE_TEST_SUITE_P(
    Frames, RequestCheck,
    ::testing::Values(RequestCase{"empty", 0, 0, true}, RequestCase{"at_limit", 128, 128, true},
                      RequestCase{"over_limit", 129, 129, false},
                      RequestCase{"len_below_size", 3, 4, false},
                      RequestCase{"len_above_size", 4, 3, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Response statuses and the payload limit.
struct StatusCase {
    const char* name;
    Bytes header;
    const char* message;  // nullptr: accepted
};

class ResponseCheck : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ResponseCheck, StatusTextIsSignedDecimal) {
    const StatusCase& c = GetParam();
    ScriptedInterface iface;
    Bytes frame = c.header;
    // The frame is padded to 4 plus the header's stated length, so the answer carries exactly the
    // payload size it claims.
    frame.resize(4 + get_le16(c.header.data() + 2), 0);
    iface.responses.push_back(frame);
    Request req;
    if (c.message == nullptr) {
        EXPECT_NO_THROW(iface.send_request(req));
        return;
    }
    try {
        iface.send_request(req);
        FAIL() << "response accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// The first two bytes are the status, shown as signed 16-bit decimal in the message, and any
// nonzero status is refused. A payload over 128 bytes is refused even with status 0, while 128
// passes.
INSTANTIATE_TEST_SUITE_P(
    Frames, ResponseCheck,
    ::testing::Values(StatusCase{"minus_one", {0xFF, 0xFF, 0, 0}, "bad response -1"},
                      StatusCase{"minus_32768", {0x00, 0x80, 0, 0}, "bad response -32768"},
                      StatusCase{"minus_two", {0xFE, 0xFF, 0, 0}, "bad response -2"},
                      StatusCase{"seven", {0x07, 0x00, 0, 0}, "bad response 7"},
                      StatusCase{"max_positive", {0xFF, 0x7F, 0, 0}, "bad response 32767"},
                      StatusCase{"payload_over_limit", {0, 0, 129, 0}, "bad response 0"},
                      StatusCase{"payload_at_limit", {0, 0, 128, 0}, nullptr},
                      StatusCase{"empty_ok", {0, 0, 0, 0}, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Frames, EmptyResponsePayloadGivesEmptyVector) {
    ScriptedInterface iface;
    iface.answer({});
    EXPECT_TRUE(iface.send_request(Request{}).payload.empty());
}

TEST(Frames, LockIsFreeAfterFailure) {
    ScriptedInterface iface;
    // The first exchange fails with status -1 and the second must still succeed, so a failure does
    // not leave the transport held.
    iface.answer({}, -1);
    iface.answer({1});
    EXPECT_THROW(iface.send_request(Request{}), std::runtime_error);
    EXPECT_EQ(iface.send_request(Request{}).payload, Bytes{1});
}
