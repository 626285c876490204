// The I2C commands (periph_id 2).
#include "periph.hpp"
#include "vorn/device.hpp"

namespace vorn {

namespace {
enum I2cFn : uint16_t { SET_FREQ = 0, WRITE = 1, READ = 2, TRANSCEIVE = 3 };

// Bytes ahead of the data: the address, and for a transceive the read length.
constexpr std::size_t write_head = 2;
constexpr std::size_t transceive_head = 4;
}  // namespace

void Device::i2c_set_freq(I2CFreq preset, int idx) const {
    expect_empty(exchange(InstID::I2C, idx, SET_FREQ, PayloadBuilder().u8(bits(preset)).take()));
}

void Device::i2c_write(int addr, std::vector<uint8_t> data, int idx) const {
    check_data_size(write_head + data.size());
    PayloadBuilder payload(write_head + data.size());
    payload.u16(bits(addr)).bytes(data);
    expect_empty(exchange(InstID::I2C, idx, WRITE, payload.take()));
}

std::vector<uint8_t> Device::i2c_read(int addr, std::size_t len, int idx) const {
    auto p = exchange(InstID::I2C, idx, READ,
                      PayloadBuilder().u16(bits(addr)).u16(bits(len)).take());
    expect_length(p, len);  // the full length, not the 16 bits sent
    return p;
}

std::vector<uint8_t> Device::i2c_transceive(int addr, std::vector<uint8_t> data,
                                            std::size_t read_len, int idx) const {
    check_data_size(transceive_head + data.size());
    PayloadBuilder payload(transceive_head + data.size());
    payload.u16(bits(addr)).u16(bits(read_len)).bytes(data);
    auto p = exchange(InstID::I2C, idx, TRANSCEIVE, payload.take());
    expect_length(p, read_len);
    return p;
}

}  // namespace vorn
