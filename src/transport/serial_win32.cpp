// Win32 serial layer: a COM port opened for plain synchronous I/O. Reads let
// the driver sleep until the bytes are in or the response deadline passes;
// writes give up when the line makes no progress.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "serial_common.hpp"
#include "vorn/interface.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vorn {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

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

void configure(HANDLE h, int baud) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) fail("couldn't get COM state");
    // Some drivers (Wine's among them) take 0 or a negative rate without a word.
    if (baud <= 0) fail("couldn't set COM state");
    set_line(dcb, baud);
    if (!SetCommState(h, &dcb)) fail("couldn't set COM state");

    // Reads get their time-out from the deadline before each call. A write may
    // take 2 s more than its bytes need on the line (10 bits each, rounded up
    // to whole milliseconds per byte), then it fails.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>((10'000 + baud - 1) / baud);
    timeouts.WriteTotalTimeoutConstant = 2000;
    if (!SetCommTimeouts(h, &timeouts)) fail("couldn't set COM timeouts");

    if (!PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        fail("couldn't purge COM port");
}

void write_all(HANDLE h, const uint8_t* data, std::size_t n) {
    while (n > 0) {
        DWORD written = 0;
        // Nothing written within the write time-out: the line is stuck.
        if (!WriteFile(h, data, static_cast<DWORD>(n), &written, nullptr) || written == 0) fail("write failed");
        data += written;
        n -= written;
    }
}

// Lets the next ReadFile sleep until all the bytes it asks for are in or `left`
// (rounded up to whole milliseconds) has passed. Not {MAXDWORD, MAXDWORD, N}:
// Wine waits the whole N with that even when the bytes have come.
void limit_read(HANDLE h, std::chrono::nanoseconds left) {
    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(h, &timeouts)) fail("read failed");
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    // A constant of 0 would mean no time-out at all.
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(ms > 0 ? ms : 1);
    if (!SetCommTimeouts(h, &timeouts)) fail("read failed");
}

// Reads exactly n bytes, checking the deadline before every read.
void read_exact(HANDLE h, uint8_t* out, std::size_t n, const detail::ResponseDeadline& deadline) {
    while (n > 0) {
        limit_read(h, deadline.remaining());  // remaining() throws "UART timeout" once it has passed
        DWORD got = 0;
        if (!ReadFile(h, out, static_cast<DWORD>(n), &got, nullptr)) fail("read failed");
        out += got;
        n -= got;
    }
}

}  // namespace

UARTInterface::UARTInterface(std::string port, int baud) {
    // Cut at the zero byte, the name would open another port.
    if (port.find('\0') != std::string::npos) fail("couldn't open COM port");
    // The Win32 device namespace: COM12 opens as \\.\COM12.
    const std::string name = "\\\\.\\" + port;
    handle_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) fail("couldn't open COM port");
    try {
        configure(handle_, baud);
    } catch (...) {
        CloseHandle(handle_);
        throw;
    }
    path_ = port;
}

UARTInterface::~UARTInterface() { CloseHandle(handle_); }

Response UARTInterface::send_request(Request req) {
    std::lock_guard<std::mutex> lock(exchange_mutex);
    check_request(req, "request payload size too large");

    // Input still queued belongs to an earlier exchange: a late answer after a
    // time-out, or the payload of a refused response. Left there, it would be
    // read as the start of this response.
    // Only a port that is gone refuses this, and then nothing can be sent either.
    if (!PurgeComm(handle_, PURGE_RXCLEAR)) fail("write failed");

    uint8_t header[request_header_size];
    encode_header(req.header, header);
    write_all(handle_, header, sizeof header);
    write_all(handle_, req.payload.data(), req.payload.size());

    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) fail("failed to clear error?");

    const detail::ResponseDeadline deadline;
    uint8_t raw[response_header_size];
    read_exact(handle_, raw, sizeof raw, deadline);
    Response resp;
    resp.header = check_response_header(raw);
    resp.payload.resize(resp.header.payload_len);
    read_exact(handle_, resp.payload.data(), resp.payload.size(), deadline);
    return resp;
}

Device UARTInterface::get_device(std::string port, int baud) {
    return detail::device_with_limits(std::make_shared<UARTInterface>(std::move(port), baud));
}

}  // namespace vorn
