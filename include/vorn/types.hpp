// Peripheral enumerations and message records.
//
// Every enumeration is scoped with a signed 32-bit underlying type; in a
// payload it travels as one byte, its low 8 bits, and is never range-checked.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace vorn {

enum class CANMode : int32_t { NORMAL = 0, LOOPBACK = 1, LISTENONLY = 2 };

enum class I2CFreq : int32_t { STANDARD = 0, FAST = 1, FAST_PLUS = 2, HIGH = 3, ULTRA = 4 };

enum class GPIODir : int32_t { INPUT = 0, OUTPUT = 1, OPEN_DRAIN = 2, OPEN_SOURCE = 3 };

enum class GPIOPull : int32_t { NONE = 0, UP = 1, DOWN = 2, BOTH = 3 };

enum class UARTParity : int32_t { NONE = 0, ODD = 1, EVEN = 2, MARK = 3, SPACE = 4 };

enum class UARTStop : int32_t { B0_5 = 0, B1 = 1, B1_5 = 2, B2 = 3 };

enum class LINMode : int32_t { COMMANDER = 0, RESPONDER = 1 };

enum class LINChecksum : int32_t { CLASSIC = 0, ENHANCED = 1, AUTO = 2 };

// A CAN controller's state byte and error counters, as the device reports them.
struct CANState {
    int32_t state;
    int32_t tx_err;
    int32_t rx_err;
};

// One CAN or CAN FD frame. For a remote frame, data.size() is the requested
// data length and its bytes are zero and never sent.
struct CANMessage {
    int32_t id;
    bool ext;
    bool fd;
    bool brs;
    bool rtr;
    std::vector<uint8_t> data;

    // id 0, all flags false, no data.
    CANMessage();
    // Remote frame of req_len zero bytes. ext is set when id, taken as
    // unsigned, exceeds 0x7FF. A negative req_len throws
    // std::length_error("vector too long").
    CANMessage(int id, int req_len, bool fd = false, bool brs = false);
    // Data frame; ext as for the remote frame.
    CANMessage(int id, std::vector<uint8_t> data, bool fd = false, bool brs = false);
};

// Writes e.g. "CANMessage(id=0x123,ext=0,fd=0,brs=0,rtr=0,data={0x1,0,0xab,})".
std::ostream& operator<<(std::ostream& os, const CANMessage& msg);

// A LIN instance's status report: the identifier byte and whether the device's
// status word was zero.
struct LINStatus {
    int32_t id;
    bool success;
};

// Writes e.g. "LINStatus(id=0x3c,success=true)".
std::ostream& operator<<(std::ostream& os, const LINStatus& status);

// One LIN frame.
struct LINMessage {
    int32_t id;
    LINChecksum type;
    std::vector<uint8_t> data;

    // id 0, CLASSIC, no data.
    LINMessage();
    // Note the parameter order (id, data, type) against the field order.
    LINMessage(int id, std::vector<uint8_t> data, LINChecksum type);
};

// Writes e.g. "LINMessage(id=0x10,type=enhanced,data={0x12,0,})".
std::ostream& operator<<(std::ostream& os, const LINMessage& msg);

}  // namespace vorn
