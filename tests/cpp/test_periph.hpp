// Table-driven checks of peripheral commands over the scripted transport: each
// case runs one call against a fresh device and compares the exact request
// frame written, and the result or the error message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "scripted_interface.hpp"

namespace vorn::test {

inline const std::string too_long = "data too long";
inline const std::string bad_len = "unexpected payload length";

// Results rendered as text, so that one table column holds any of them.
inline std::string show(bool v) { return v ? "true" : "false"; }
inline std::string show(int v) { return std::to_string(v); }
inline std::string show(const Bytes& bytes) {
    std::ostringstream out;
    out << bytes.size() << " bytes";
    for (uint8_t b : bytes) out << ' ' << static_cast<int>(b);
    return out.str();
}
inline std::string show(const CANState& s) {
    return "state=" + show(s.state) + " tx_err=" + show(s.tx_err) + " rx_err=" + show(s.rx_err);
}
inline std::string show(LINMode m) { return "mode " + show(static_cast<int>(m)); }
template <typename Record>
std::string show(const Record& r)
    requires requires(std::ostream& os) { os << r; }
{
    std::ostringstream out;
    out << r;
    return out.str();
}

// The request frames of one peripheral kind, as req(idx, fn, payload).
inline auto requests_for(InstID kind) {
    return [kind](uint16_t idx, uint16_t fn, const Bytes& payload) {
        return request_frame(static_cast<uint16_t>(kind), idx, fn, payload);
    };
}

using Call = std::function<std::string(const Device&)>;

// Wraps a command; a command without a result renders as "ok".
template <typename F>
Call call(F f) {
    return [f](const Device& d) -> std::string {
        if constexpr (std::is_void_v<std::invoke_result_t<F, const Device&>>) {
            f(d);
            return "ok";
        } else {
            return show(f(d));
        }
    };
}

// For can_read and lin_read: the result or error, then the output record as it
// stands afterwards, so that a case shows whether the record was touched.
template <typename Record, typename F>
std::string read_into(Record& msg, F f) {
    std::string result;
    try {
        result = show(f());
    } catch (const std::runtime_error& e) {
        result = e.what();
    }
    return result + " -> " + show(msg);
}

struct Case {
    const char* name;
    Call run;
    Bytes request;       // the expected request frame; empty: nothing may be sent
    Bytes response;      // payload of the device's answer (status 0)
    std::string expect;  // the rendered result, or the error message
};

inline void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice d;
        d.iface->answer(c.response);
        std::string got;
        try {
            got = c.run(d.dev);
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expect);
        if (c.request.empty()) {
            EXPECT_TRUE(d.iface->sent.empty()) << "a request was sent";
        } else {
            ASSERT_EQ(d.iface->sent.size(), 1u);
            EXPECT_EQ(d.iface->sent[0], c.request);
        }
    }
}

// Bytes 0, 1, ..., n-1 (mod 256).
inline Bytes ramp(std::size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace vorn::test
