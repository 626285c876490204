// The SPI commands (periph_id 7).
#include "periph.hpp"
#include "vorn/device.hpp"

namespace vorn {

namespace {
// Function codes sent with InstID::SPI and the controller index; each method below uses one.
enum SpiFn : uint16_t {
    SET_FREQ = 0, SET_MODE = 1, SET_BITORDER = 2, WRITE = 3, READ = 4, TRANSCEIVE = 5
};
}

// Each setter sends one field and accepts only an empty answer.
void Device::spi_set_freq(int freq, int idx) const {
    expect_empty(exchange(InstID::SPI, idx, SET_FREQ, PayloadBuilder().u32(bits(freq)).take()));
}

void Device::spi_set_mode(int mode, int idx) const {
    expect_empty(exchange(InstID::SPI, idx, SET_MODE, PayloadBuilder().u8(bits(mode)).take()));
}

void Device::spi_set_bitorder(bool msb, int idx) const {
    expect_empty(exchange(InstID::SPI, idx, SET_BITORDER, PayloadBuilder().flag(msb).take()));
}

// The size check runs before any exchange, so an oversized buffer raises without reaching the
// bridge; data is taken by value and moved into the request.
void Device::spi_write(std::vector<uint8_t> data, int idx) const {
    check_data_size(data.size());
    expect_empty(exchange(InstID::SPI, idx, WRITE, std::move(data)));
}

std::vector<uint8_t> Device::spi_read(std::size_t len, int idx) const {
    auto p = exchange(InstID::SPI, idx, READ, PayloadBuilder().u16(bits(len)).take());
    expect_length(p, len);  // the full length, not the 16 bits sent
    return p;
}

std::vector<uint8_t> Device::spi_transceive(std::vector<uint8_t> data, int idx) const {
    check_data_size(data.size());
    // Read before the move below, since data is left moved-from afterwards and the answer must
    // match the length sent.
    const std::size_t n = data.size();
    auto p = exchange(InstID::SPI, idx, TRANSCEIVE, std::move(data));
    expect_length(p, n);  // one byte clocked in for every byte out
    return p;
}

}  // namespace vorn
