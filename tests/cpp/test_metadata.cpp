// The metadata commands over the scripted transport.
#include <gtest/gtest.h>

#include <functional>

#include "scripted_interface.hpp"

using namespace vorn;
using vorn::test::Bytes;
using vorn::test::request_frame;
using vorn::test::error_of;
using vorn::test::ScriptedDevice;


TEST(Metadata, NumInstSendsKindAndDecodesCount) {
    ScriptedDevice d;
    d.iface->answer({0x03, 0x00});
    EXPECT_EQ(d.dev.num_inst(InstID::LIN), 3);
    // num_inst is function 1 on peripheral 0, with the kind as a 16-bit payload, 9 for LIN.
    EXPECT_EQ(d.iface->sent.at(0), request_frame(0, 0, 1, {0x09, 0x00}));
}

TEST(Metadata, NumInstIsUnsigned) {
    ScriptedDevice d;
    d.iface->answer({0xFF, 0xFF});
    // The count is unsigned: FF FF gives 65535, not -1.
    EXPECT_EQ(d.dev.num_inst(InstID::CAN), 65535);
}

TEST(Metadata, SizeQueriesDecodeU16) {
    ScriptedDevice d;
    // Low byte first, 00 02 is 512 and 80 00 is 128; the two queries are functions 3 and 4.
    d.iface->answer({0x00, 0x02});
    d.iface->answer({0x80, 0x00});
    EXPECT_EQ(d.dev.req_max_size(), 512u);
    EXPECT_EQ(d.dev.resp_max_size(), 128u);
    EXPECT_EQ(d.iface->sent.at(0), request_frame(0, 0, 3, {}));
    EXPECT_EQ(d.iface->sent.at(1), request_frame(0, 0, 4, {}));
    // Queries do not touch the transport's own limits.
    EXPECT_EQ(d.iface->req_max_size, 128u);
}

// Fixed-length metadata answers of the wrong size.
TEST(Metadata, WrongLengthAnswersAreRefused) {
    // Each of these answers must be exactly 2 bytes; answers of 0, 1 and 3 bytes are all refused.
    const std::vector<std::pair<const char*, std::function<void(const Device&)>>> calls = {
        {"num_inst", [](const Device& d) { d.num_inst(InstID::CAN); }},
        {"req_max_size", [](const Device& d) { d.req_max_size(); }},
        {"resp_max_size", [](const Device& d) { d.resp_max_size(); }},
    };
    for (const auto& [name, call] : calls) {
        for (const Bytes& payload : {Bytes{}, Bytes{1}, Bytes{1, 2, 3}}) {
            ScriptedDevice d;
            d.iface->answer(payload);
            EXPECT_EQ(error_of([&] { call(d.dev); }), "unexpected payload length")
                << name << " with " << payload.size() << " bytes";
        }
    }
}

TEST(Metadata, SerialKeepsEveryByte) {
    ScriptedDevice d;
    d.iface->answer({});
    d.iface->answer({'A', 0, 'B', 0xFF});
    // An empty answer gives an empty string. The next answer keeps its zero and 0xFF bytes, hence
    // the explicit length 4 in the expected string.
    EXPECT_EQ(d.dev.serial(), "");
    EXPECT_EQ(d.dev.serial(), std::string("A\0B\xff", 4));
    EXPECT_EQ(d.iface->sent.at(0), request_frame(0, 0, 0, {}));
}

TEST(Metadata, EchoChecksSizeAgainstTransportLimit) {
    ScriptedDevice d;
    d.iface->answer({'x'});
    // The answer is returned as the device gives it, not compared.
    EXPECT_EQ(d.dev.echo(std::string(128, 'a')), "x");
    // 128 bytes equals the transport's req_max_size and goes out as function 2. 129 is refused
    // without sending.
    EXPECT_EQ(d.iface->sent.at(0), request_frame(0, 0, 2, Bytes(128, 'a')));
    EXPECT_EQ(error_of([&] { d.dev.echo(std::string(129, 'a')); }), "data too long");
    EXPECT_EQ(d.iface->sent.size(), 1u);
}

TEST(Metadata, CustomPassesBytesBothWays) {
    ScriptedDevice d;
    d.iface->answer({});
    d.iface->answer({9, 8, 7});
    EXPECT_EQ(d.dev.custom({}), Bytes{});
    EXPECT_EQ(d.iface->sent.at(0), request_frame(0, 0, 5, {}));
    EXPECT_EQ(d.dev.custom({0, 255}), (Bytes{9, 8, 7}));
    // Over the 128-byte bound nothing is sent, so sent stays at 2.
    EXPECT_EQ(error_of([&] { d.dev.custom(Bytes(129)); }), "data too long");
    EXPECT_EQ(d.iface->sent.size(), 2u);
}

TEST(Metadata, CustomBeyondSixteenBitsIsRefusedNotTruncated) {
    // A limit above what a 16-bit length can carry must not let a truncated
    // payload_len reach the wire.
    ScriptedDevice d;
    // With the limit raised to 2^20 the data-length check passes. 65536 then reaches the request
    // check, which refuses it as too large for the 16-bit payload_len.
    d.iface->req_max_size = 1u << 20;
    EXPECT_EQ(error_of([&] { d.dev.custom(Bytes(65536)); }), "request payload size too large");
    EXPECT_TRUE(d.iface->sent.empty());
}

TEST(Metadata, TransportErrorsPassThroughAndDeviceStaysUsable) {
    ScriptedDevice d;
    d.iface->answer({}, 5);
    d.iface->answer({0x01, 0x00});
    // Status 5 fails this call; the next queued answer shows the device still works.
    EXPECT_EQ(error_of([&] { d.dev.num_inst(InstID::GPIO); }), "bad response 5");
    EXPECT_EQ(d.dev.num_inst(InstID::GPIO), 1);
}

TEST(Metadata, CopiesShareTheTransport) {
    ScriptedDevice d;
    // The copy shares d's transport, so it consumes the answer queued there and its frame lands in
    // d's sent list.
    Device copy = d.dev;
    d.iface->answer({'s'});
    EXPECT_EQ(copy.serial(), "s");
    EXPECT_EQ(d.iface->sent.size(), 1u);
}
