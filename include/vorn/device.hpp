// Device: the host's handle to one bridge device, carrying every command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/types.hpp"

namespace vorn {

class Interface;

// Peripheral kinds; the value travels in RequestHeader::periph_id.
enum class InstID : int32_t {
    METADATA = 0,
    CAN = 1,
    I2C = 2,
    GPIO = 3,
    PWM = 4,
    ADC = 5,
    DAC = 6,
    SPI = 7,
    UART = 8,
    LIN = 9,
};

// A Device holds one shared transport and nothing else; copies drive the same
// device over the same transport. Every method is exactly one exchange and
// throws std::runtime_error with a fixed message on failure:
//   "data too long"              variable data over the limit; nothing was sent
//   "unexpected payload length"  the response has the wrong length; the device
//                                may already have acted
// and whatever the transport throws. Integer parameters are sent as their low
// bits where the wire field is narrower; `idx` goes into periph_idx as its low
// 16 bits.
class Device {
public:
    explicit Device(std::shared_ptr<Interface> iface);

    // The transport it talks through, for a relay that passes whole frames on
    // (vorn-serve); not part of the Python module.
    const std::shared_ptr<Interface>& transport() const noexcept { return iface_; }

    // Metadata (periph_id 0)
    std::string serial() const;
    int num_inst(InstID kind) const;
    std::string echo(std::string data) const;
    std::size_t req_max_size() const;
    std::size_t resp_max_size() const;
    std::vector<uint8_t> custom(std::vector<uint8_t> data) const;

    // CAN (periph_id 1)
    void can_set_filter(int id, int id_mask, int idx) const;
    void can_set_rate(int bitrate, int bitrate_data, int idx) const;
    void can_set_mode(CANMode mode, int idx) const;
    CANState can_state(int idx) const;
    void can_write(CANMessage msg, int idx) const;
    // Returns -1 with msg untouched when no frame was waiting, otherwise the
    // response's leading 16-bit value with msg filled in.
    int can_read(CANMessage& msg, int idx) const;

    // I2C (periph_id 2)
    void i2c_set_freq(I2CFreq preset, int idx) const;
    void i2c_write(int addr, std::vector<uint8_t> data, int idx) const;
    std::vector<uint8_t> i2c_read(int addr, std::size_t len, int idx) const;
    std::vector<uint8_t> i2c_transceive(int addr, std::vector<uint8_t> data, std::size_t read_len,
                                        int idx) const;

    // GPIO, PWM, ADC, DAC (periph_id 3 to 6); idx comes first here.
    void gpio_set_mode(int idx, GPIODir dir, GPIOPull pull, bool init_val) const;
    void gpio_write(int idx, bool val) const;
    bool gpio_read(int idx) const;
    void pwm_write(int idx, double time_a, double time_b) const;
    int adc_read(int idx) const;
    void dac_write(int idx, int val) const;

    // SPI (periph_id 7)
    void spi_set_freq(int freq, int idx) const;
    void spi_set_mode(int mode, int idx) const;
    void spi_set_bitorder(bool msb, int idx) const;
    void spi_write(std::vector<uint8_t> data, int idx) const;
    std::vector<uint8_t> spi_read(std::size_t len, int idx) const;
    std::vector<uint8_t> spi_transceive(std::vector<uint8_t> data, int idx) const;

    // UART bridge (periph_id 8)
    void uart_set_config(int baud, int data_bits, UARTParity parity, UARTStop stop, int idx) const;
    void uart_write(std::vector<uint8_t> data, int idx) const;
    // Returns 0 to len bytes; a shorter answer is normal.
    std::vector<uint8_t> uart_read(std::size_t len, int idx) const;

    // LIN (periph_id 9)
    void lin_set_mode(LINMode mode, int idx) const;
    void lin_set_rate(int bitrate, int idx) const;
    void lin_set_filter(int id, int len, LINChecksum type, int idx) const;
    LINMode lin_mode(int idx) const;
    LINStatus lin_status(int idx) const;
    void lin_write(LINMessage msg, int idx) const;
    // Returns -1 with msg untouched when no frame was waiting, otherwise the
    // response's leading 16-bit value with msg filled in.
    int lin_read(LINMessage& msg, int id, int idx) const;

private:
    std::shared_ptr<Interface> iface_;

    // The command pattern every method follows: header from (kind, idx, fn),
    // the given payload, one exchange; returns the response payload.
    std::vector<uint8_t> exchange(InstID kind, int idx, uint16_t fn,
                                  std::vector<uint8_t> payload) const;
    // Throws "data too long" when n exceeds the transport's req_max_size.
    void check_data_size(std::size_t n) const;
};

}  // namespace vorn
