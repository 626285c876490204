// Win32 serial layer: a COM port opened for plain synchronous I/O. The driver
// does the waiting: each read and write gets its time-outs just before it, so
// ReadFile sleeps until the bytes are in or the deadline is reached.
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors.hpp"
#include "serial_common.hpp"
#include "socket_link.hpp"
#include "win32_text.hpp"  // <windows.h>, lean, without min and max
#include "vorn/interface.hpp"


namespace vorn {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Python picks the OSError subclass from the errno, so the common system
// errors get theirs; the system's own text goes with it.
int errno_of(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
        return ETIMEDOUT;
    default:
        return EIO;
    }
}

// Throws `message` with the failed call's GetLastError() as the cause.
[[noreturn]] void fail_system(const char* message, const std::string& port) {
    const DWORD code = GetLastError();
    throw detail::CausedError(message, errno_of(code), detail::system_text(code), port);
}

// Raw 8N1 at `baud` without flow control of either kind; every other line
// setting stays as the port had it.
void set_line(DCB& dcb, int baud) {
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
}

void configure(HANDLE h, int baud, const std::string& port) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) fail_system("couldn't get COM state", port);
    // Some drivers (and Wine) take 0 or a negative rate without complaint.
    if (baud <= 0) fail("couldn't set COM state");
    set_line(dcb, baud);
    if (!SetCommState(h, &dcb)) fail_system("couldn't set COM state", port);

    // Reads return at once until an exchange sets its own time-outs.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(h, &timeouts)) fail_system("couldn't set COM timeouts", port);

    if (!PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        fail_system("couldn't purge COM port", port);
}

// Milliseconds for a time-out field: at least 1, since 0 in every field
// means no time-out at all.
DWORD timeout_ms(std::chrono::nanoseconds wait) {
    const long long ms = detail::wait_ms(wait);
    return static_cast<DWORD>(ms < 1 ? 1 : (ms > MAXDWORD - 1 ? MAXDWORD - 1 : ms));
}

}  // namespace

// The platform layer's duties (serial_common.hpp).
namespace detail::tty {

// Only a port that is gone refuses this, and then nothing can be sent either.
void purge_input(const SerialPort& port) {
    if (!PurgeComm(port.handle, PURGE_RXCLEAR)) fail_system("write failed", port.path);
}

void purge_output(const SerialPort& port) noexcept { PurgeComm(port.handle, PURGE_TXABORT | PURGE_TXCLEAR); }

// The write may take `wait` plus the time its bytes need on the line at 10
// bits each; what it leaves unwritten then is for the caller's no-progress
// rule. (The per-byte multiplier is whole milliseconds, 11 times too long at
// 115200, so the transmission time goes into the constant.)
std::size_t write_some(const SerialPort& port, const uint8_t* data, std::size_t n, std::chrono::nanoseconds wait) {
    const DWORD chunk = n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n);
    const long long line_ms = (static_cast<long long>(chunk) * 10'000 + port.baud - 1) / port.baud;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = timeout_ms(wait + std::chrono::milliseconds(line_ms));
    if (!SetCommTimeouts(port.handle, &timeouts)) fail_system("write failed", port.path);
    DWORD written = 0;
    if (!WriteFile(port.handle, data, chunk, &written, nullptr)) {
        const DWORD code = GetLastError();
        if (code != ERROR_SEM_TIMEOUT && code != WAIT_TIMEOUT) fail_system("write failed", port.path);
    }
    return written;
}

void clear_errors(const SerialPort& port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port.handle, &errors, &status)) fail_system("failed to clear error?", port.path);
}

// ReadFile sleeps until all it asks for is in or the time is up. Not
// {MAXDWORD, MAXDWORD, N}: Wine then waits the whole N even with data there.
std::size_t read_some(const SerialPort& port, uint8_t* out, std::size_t want, std::size_t,
                      std::chrono::nanoseconds wait) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = timeout_ms(wait);
    if (!SetCommTimeouts(port.handle, &timeouts)) fail_system("read failed", port.path);
    DWORD got = 0;
    if (!ReadFile(port.handle, out, want > MAXDWORD ? MAXDWORD : static_cast<DWORD>(want), &got, nullptr))
        fail_system("read failed", port.path);
    return got;
}

}  // namespace detail::tty

const detail::SerialLayer detail::tty_layer{tty::purge_input, tty::purge_output, tty::write_some,
                                            tty::clear_errors, tty::read_some};

UARTInterface::UARTInterface(std::string port, int baud) {
    if (detail::is_socket_name(port)) {
        socket_ = detail::open_socket_link(port, baud);
        handle_ = INVALID_HANDLE_VALUE;
        path_ = std::move(port);
        baud_ = baud;
        return;
    }
    // c_str() would cut the name at a zero byte and open another port.
    if (port.find('\0') != std::string::npos) fail("couldn't open COM port");
    // The Win32 device namespace: COM12 opens as \\.\COM12.
    const std::string name = "\\\\.\\" + port;
    handle_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) fail_system("couldn't open COM port", port);
    try {
        configure(handle_, baud, port);
    } catch (...) {
        CloseHandle(handle_);
        throw;
    }
    path_ = std::move(port);
    baud_ = baud;
}

// Output still queued would make closing wait for a device that may never
// take it.
UARTInterface::~UARTInterface() {
    // A connection closes with its link.
    if (socket_) return;
    detail::tty::purge_output({handle_, path_, baud_, nullptr});
    CloseHandle(handle_);
}

Device UARTInterface::get_device(std::string port, int baud) {
    return detail::device_with_limits(std::make_shared<UARTInterface>(std::move(port), baud));
}

}  // namespace vorn
