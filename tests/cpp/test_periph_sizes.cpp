// Variable-length data against the transport's limit, across the kinds.
#include "test_periph.hpp"

using namespace vorn;
using namespace vorn::test;

// With a limit above what payload_len can carry, a payload over 65535 bytes
// passes the command's own check but must be refused whole, never sent with a
// truncated length.
TEST(PeriphSizes, BeyondSixteenBitsIsRefusedNotTruncated) {
    const std::vector<std::pair<const char*, std::function<void(const Device&)>>> calls = {
        {"i2c_write", [](const Device& d) { d.i2c_write(0x50, Bytes(65534), 0); }},
        {"i2c_transceive", [](const Device& d) { d.i2c_transceive(0x50, Bytes(65532), 0, 0); }},
        {"spi_write", [](const Device& d) { d.spi_write(Bytes(65536), 0); }},
        {"spi_transceive", [](const Device& d) { d.spi_transceive(Bytes(65536), 0); }},
        {"uart_write", [](const Device& d) { d.uart_write(Bytes(65536), 0); }},
    };
    for (const auto& [name, run] : calls) {
        SCOPED_TRACE(name);
        ScriptedDevice d;
        d.iface->req_max_size = 1u << 20;
        d.iface->answer({});
        try {
            run(d.dev);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "request payload size too large");
        }
        EXPECT_TRUE(d.iface->sent.empty());
    }
}

// The data limit follows the transport's req_max_size, not a fixed 128.
TEST(PeriphSizes, LimitFollowsTransport) {
    ScriptedDevice d;
    d.iface->req_max_size = 512;
    d.iface->answer({});
    d.iface->answer({});
    d.dev.spi_write(Bytes(512), 0);
    d.dev.i2c_write(0x50, Bytes(510), 0);
    EXPECT_EQ(d.iface->sent.size(), 2u);
    try {
        d.dev.uart_write(Bytes(513), 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), too_long);
    }
    EXPECT_EQ(d.iface->sent.size(), 2u);
}
