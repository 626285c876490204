// Many threads, one transport: each thread makes echo exchanges with payloads
// that only it sends, and checks that every reply is its own request's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn/device.hpp"

namespace vorn::test {

// The payload of exchange `i` of thread `t`: unique, and of a length that
// varies from call to call (up to max_len), so that frames of different sizes
// follow each other on the wire.
inline std::string stress_payload(int t, int i, std::size_t max_len) {
    std::string s = "t" + std::to_string(t) + ":" + std::to_string(i) + ":";
    const std::size_t room = max_len - s.size();
    s.append(static_cast<std::size_t>(i * 7 + t * 13) % (room + 1), static_cast<char>('a' + t));
    return s;
}

// Splits a stress payload back into its thread and exchange number; false
// when it is not one.
inline bool parse_stress_payload(const std::string& s, int& t, int& i) {
    return std::sscanf(s.c_str(), "t%d:%d:", &t, &i) == 2;
}

struct StressResult {
    int exchanges = 0;
    int mismatches = 0;
    std::vector<std::string> errors;  // the first few failures, for the report
    double seconds = 0;
};

// Runs `per_thread` echo exchanges in each of `devices.size()` threads at
// once; thread t uses devices[t] (copies of one Device, or the same one).
inline StressResult run_stress(const std::vector<const Device*>& devices, int per_thread, std::size_t max_len) {
    StressResult result;
    std::mutex m;
    std::atomic<bool> go{false};
    const auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        ++result.mismatches;
        if (result.errors.size() < 5) result.errors.push_back(what);
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < devices.size(); ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            const Device& dev = *devices[t];
            for (int i = 0; i < per_thread; ++i) {
                const std::string sent = stress_payload(static_cast<int>(t), i, max_len);
                try {
                    const std::string got = dev.echo(sent);
                    if (got != sent) note("sent " + sent + ", got " + got);
                } catch (const std::exception& e) {
                    note("sent " + sent + ": " + e.what());
                }
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& th : threads) th.join();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.exchanges = static_cast<int>(devices.size()) * per_thread;
    return result;
}

// Eight threads: the even ones share `dev` itself, the odd ones each hold a
// copy of it. Every Device drives the same transport.
struct SharedDevices {
    explicit SharedDevices(const Device& dev) : copies(4, dev) {
        for (int t = 0; t < 8; ++t) users.push_back(t % 2 == 0 ? &dev : &copies[static_cast<std::size_t>(t / 2)]);
    }
    std::vector<Device> copies;
    std::vector<const Device*> users;
};

}  // namespace vorn::test
