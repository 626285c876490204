// The commands of the device's own UART ports (periph_id 8).
#include "periph.hpp"
#include "vorn/device.hpp"

namespace vorn {

namespace {
enum UartFn : uint16_t { SET_CONFIG = 0, WRITE = 1, READ = 2 };
}

void Device::uart_set_config(int baud, int data_bits, UARTParity parity, UARTStop stop,
                             int idx) const {
    PayloadBuilder payload;
    payload.u32(bits(baud)).u8(bits(data_bits)).u8(bits(parity)).u8(bits(stop));
    expect_empty(exchange(InstID::UART, idx, SET_CONFIG, payload.take()));
}

void Device::uart_write(std::vector<uint8_t> data, int idx) const {
    check_data_size(data.size());
    expect_empty(exchange(InstID::UART, idx, WRITE, std::move(data)));
}

std::vector<uint8_t> Device::uart_read(std::size_t len, int idx) const {
    auto p = exchange(InstID::UART, idx, READ, PayloadBuilder().u16(bits(len)).take());
    // The device returns what it has received so far, up to len bytes; only a
    // longer answer is wrong. The full length counts, not the 16 bits sent.
    if (p.size() > len) throw_unexpected_length();
    return p;
}

}  // namespace vorn
