// A library failure that carries its reason from below: the operating
// system's errno or a libusb error. The message stays the library's fixed
// text (callers match it); the Python module turns the rest into the
// RuntimeError's __cause__.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn::detail {

class CausedError : public std::runtime_error {
public:
    // `os_errno` picks the OSError subclass in Python (ENOENT gives
    // FileNotFoundError); `reason` is its text; `filename` names the port or
    // USB device and may be empty.
    CausedError(const char* message, int os_errno, std::string reason, std::string filename = {})
        : std::runtime_error(message), os_errno_(os_errno), reason_(std::move(reason)),
          filename_(std::move(filename)) {}

    int os_errno() const noexcept { return os_errno_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& filename() const noexcept { return filename_; }

private:
    int os_errno_;
    std::string reason_;
    std::string filename_;
};

// Throws `message` with the failed system call's errno (read it right after
// the call) and the port's path as its cause.
[[noreturn]] inline void throw_os_error(const char* message, int err, const std::string& path) {
    throw CausedError(message, err, std::strerror(err), path);
}

}  // namespace vorn::detail
