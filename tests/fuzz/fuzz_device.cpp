// Every Device command against fuzzer-chosen device answers, through a
// transport that takes each response frame from the fuzzer's input.
//
// Besides "no crash" (ASan, UBSan), it checks what callers rely on:
// - only std::runtime_error and std::length_error leave a command;
// - a command sends at most one request, and none when it refuses its data;
// - with limits a factory accepts (128 and up), commands refuse oversized
//   data themselves: the transport's own request check never fires;
// - can_read and lin_read leave the record untouched when they return -1 or
//   throw, and fill it with a frame within the protocol's data bound otherwise;
// - results have the lengths the commands promise.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/device.hpp"
#include "vorn/interface.hpp"

namespace {

using namespace vorn;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void require(bool ok, const char* what) {
    if (!ok) broken(what);
}

// Answers every request with a frame made from the fuzzer's bytes: a status
// (usually 0), a payload_len (usually small) and that many bytes. The header
// goes through the transports' own check.
class FuzzInterface final : public Interface {
public:
    explicit FuzzInterface(FuzzedDataProvider& in) : in_(in) {}
    int requests = 0;

    Response send_request(Request req) override {
        std::lock_guard<std::mutex> lock(exchange_mutex);
        check_request(req, "request payload size too large");
        ++requests;
        uint8_t raw[response_header_size];
        put_le16(raw, in_.ConsumeBool() ? 0 : in_.ConsumeIntegral<uint16_t>());
        put_le16(raw + 2, in_.ConsumeBool() ? in_.ConsumeIntegral<uint8_t>() : in_.ConsumeIntegral<uint16_t>());
        Response resp;
        resp.header = check_response_header(raw);
        resp.payload = in_.ConsumeBytes<uint8_t>(resp.header.payload_len);
        // The fuzzer's input ran out: a transport failure, as a real one would throw.
        if (resp.payload.size() != resp.header.payload_len) throw std::runtime_error("read failed");
        return resp;
    }

private:
    FuzzedDataProvider& in_;
};

Bytes data(FuzzedDataProvider& in) { return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300)); }

// Read lengths: mostly small, sometimes any 64-bit value.
std::size_t length(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 300) : in.ConsumeIntegral<std::size_t>();
}

template <typename E>
E any(FuzzedDataProvider& in) {
    return static_cast<E>(in.ConsumeIntegral<int32_t>());
}

bool same(const CANMessage& a, const CANMessage& b) {
    return a.id == b.id && a.ext == b.ext && a.fd == b.fd && a.brs == b.brs && a.rtr == b.rtr && a.data == b.data;
}
bool same(const LINMessage& a, const LINMessage& b) { return a.id == b.id && a.type == b.type && a.data == b.data; }

// A record with recognisable contents, to see whether a read touched it.
CANMessage can_record(FuzzedDataProvider& in) { return CANMessage(in.ConsumeIntegral<int>(), data(in), true, true); }
LINMessage lin_record(FuzzedDataProvider& in) {
    return LINMessage(in.ConsumeIntegral<int>(), data(in), any<LINChecksum>(in));
}

// can_read and lin_read: a result of -1, or a throw, leaves the record as it
// was; any other result is the 16-bit value that heads the frame.
template <typename Msg, typename Read>
int checked_read(Msg& msg, Read&& read) {
    const Msg before = msg;
    int r = -1;
    try {
        r = read();
    } catch (...) {
        require(same(msg, before), "a read that threw changed the record");
        throw;
    }
    if (r == -1)
        require(same(msg, before), "a read that found nothing changed the record");
    else
        require(r >= 0 && r <= 0xFFFF, "a read's result is 16-bit");
    return r;
}

// Runs one fuzzer-chosen command. Returns normally or throws what the command
// threw; checks the result's shape on success.
void run_command(const Device& dev, FuzzedDataProvider& in) {
    const int idx = in.ConsumeIntegral<int>();
    switch (in.ConsumeIntegralInRange<int>(0, 38)) {
    case 0: dev.serial(); break;
    case 1: dev.num_inst(any<InstID>(in)); break;
    case 2: dev.echo(in.ConsumeRandomLengthString(300)); break;
    case 3: require(dev.req_max_size() <= 0xFFFF, "req_max_size is 16-bit"); break;
    case 4: require(dev.resp_max_size() <= 0xFFFF, "resp_max_size is 16-bit"); break;
    case 5: dev.custom(data(in)); break;
    case 6: dev.can_set_filter(in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), idx); break;
    case 7: dev.can_set_rate(in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), idx); break;
    case 8: dev.can_set_mode(any<CANMode>(in), idx); break;
    case 9: {
        const CANState s = dev.can_state(idx);
        require(s.state >= 0 && s.state <= 255 && s.tx_err >= 0 && s.tx_err <= 255 && s.rx_err >= 0 && s.rx_err <= 255,
                "can_state fields are bytes");
        break;
    }
    case 10:
        if (in.ConsumeBool())
            dev.can_write(CANMessage(in.ConsumeIntegral<int>(), in.ConsumeIntegralInRange<int>(-2, 100)), idx);
        else
            dev.can_write(CANMessage(in.ConsumeIntegral<int>(), data(in), in.ConsumeBool(), in.ConsumeBool()), idx);
        break;
    case 11: {
        CANMessage msg = can_record(in);
        if (checked_read(msg, [&] { return dev.can_read(msg, idx); }) != -1) {
            require(msg.data.size() <= 64, "CAN data within 64 bytes");
            require(!msg.rtr || std::all_of(msg.data.begin(), msg.data.end(), [](uint8_t b) { return b == 0; }),
                    "remote frame data is zero");
        }
        break;
    }
    case 12: dev.i2c_set_freq(any<I2CFreq>(in), idx); break;
    case 13: dev.i2c_write(in.ConsumeIntegral<int>(), data(in), idx); break;
    case 14: {
        const std::size_t len = length(in);
        require(dev.i2c_read(in.ConsumeIntegral<int>(), len, idx).size() == len, "i2c_read length");
        break;
    }
    case 15: {
        const Bytes out = data(in);
        const std::size_t len = length(in);
        require(dev.i2c_transceive(in.ConsumeIntegral<int>(), out, len, idx).size() == len, "i2c_transceive length");
        break;
    }
    case 16: dev.gpio_set_mode(idx, any<GPIODir>(in), any<GPIOPull>(in), in.ConsumeBool()); break;
    case 17: dev.gpio_write(idx, in.ConsumeBool()); break;
    case 18: dev.gpio_read(idx); break;
    case 19: dev.pwm_write(idx, in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>()); break;
    case 20: dev.adc_read(idx); break;
    case 21: dev.dac_write(idx, in.ConsumeIntegral<int>()); break;
    case 22: dev.spi_set_freq(in.ConsumeIntegral<int>(), idx); break;
    case 23: dev.spi_set_mode(in.ConsumeIntegral<int>(), idx); break;
    case 24: dev.spi_set_bitorder(in.ConsumeBool(), idx); break;
    case 25: dev.spi_write(data(in), idx); break;
    case 26: {
        const std::size_t len = length(in);
        require(dev.spi_read(len, idx).size() == len, "spi_read length");
        break;
    }
    case 27: {
        const Bytes out = data(in);
        require(dev.spi_transceive(out, idx).size() == out.size(), "spi_transceive length");
        break;
    }
    case 28:
        dev.uart_set_config(in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), any<UARTParity>(in),
                            any<UARTStop>(in), idx);
        break;
    case 29: dev.uart_write(data(in), idx); break;
    case 30: {
        const std::size_t len = length(in);
        require(dev.uart_read(len, idx).size() <= len, "uart_read at most len bytes");
        break;
    }
    case 31: dev.lin_set_mode(any<LINMode>(in), idx); break;
    case 32: dev.lin_set_rate(in.ConsumeIntegral<int>(), idx); break;
    case 33: dev.lin_set_filter(in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), any<LINChecksum>(in), idx); break;
    case 34: {
        const auto mode = static_cast<int32_t>(dev.lin_mode(idx));
        require(mode >= 0 && mode <= 255, "lin_mode is a byte");
        break;
    }
    case 35: dev.lin_status(idx); break;
    case 36: dev.lin_write(LINMessage(in.ConsumeIntegral<int>(), data(in), any<LINChecksum>(in)), idx); break;
    case 37: {
        LINMessage msg = lin_record(in);
        const int id = in.ConsumeIntegral<int>();
        if (checked_read(msg, [&] { return dev.lin_read(msg, id, idx); }) != -1) {
            require(msg.data.size() <= 8, "LIN data within 8 bytes");
            require(msg.id >= 0 && msg.id <= 255, "LIN id is a byte");
        }
        break;
    }
    default: {
        // A copy drives the same transport.
        const Device copy = dev;
        copy.echo(in.ConsumeRandomLengthString(16));
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider in(bytes, size);
    auto iface = std::make_shared<FuzzInterface>(in);
    // Limits as a device may report them, 0 included.
    iface->req_max_size = in.ConsumeIntegralInRange<std::size_t>(0, 600);
    iface->resp_max_size = in.ConsumeIntegralInRange<std::size_t>(0, 600);
    const Device dev(iface);
    // Several commands on one Device: an error must leave it usable.
    for (int i = 0; i < 8 && in.remaining_bytes() > 0; ++i) {
        const int sent = iface->requests;
        try {
            run_command(dev, in);
        } catch (const std::runtime_error& e) {
            if (std::strcmp(e.what(), "data too long") == 0) require(iface->requests == sent, "refused data was sent");
            if (std::strcmp(e.what(), "request payload size too large") == 0)
                require(iface->req_max_size < 128, "the transport refused what the command let through");
        } catch (const std::length_error&) {
            // A negative remote-frame length; nothing was sent.
            require(iface->requests == sent, "length error after sending");
        }
        require(iface->requests - sent <= 1, "one command, one request");
    }
    return 0;
}
