// One optional sink for every exchange of every Device in the process: the
// request, the answer or the failure, and the time taken. Tracing and session
// recording hang off it; with none installed an exchange pays one atomic load.
#pragma once

#include <chrono>

#include "vorn/protocol.hpp"

namespace vorn {

class Interface;

struct Exchange {
    const Interface& transport;
    const Request& request;
    const Response* response;  // the device's answer, or nullptr when the exchange failed
    const char* error;         // the failure's message, or nullptr
    std::chrono::system_clock::time_point started;
    std::chrono::steady_clock::duration took;
};

class ExchangeObserver {
public:
    virtual ~ExchangeObserver() = default;
    // Called in the calling thread once each exchange has ended, before its
    // result or error goes back to the caller. Must not throw.
    virtual void on_exchange(const Exchange& exchange) noexcept = 0;
};

// Installs `observer` for all exchanges from now on (nullptr removes it) and
// returns the one it replaces. The observer is not owned and must outlive its
// installation. Once this returns, the replaced one is neither being called
// nor called again, even by exchanges still in flight, so it may be freed; a
// call in progress is waited for, so on_exchange must not call this itself.
// A library built with VORN_EXCHANGE_OBSERVER=OFF never calls it.
ExchangeObserver* set_exchange_observer(ExchangeObserver* observer) noexcept;

}  // namespace vorn
