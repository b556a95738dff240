// SPDX-License-Identifier: MIT
// The streams the tests make, on every system the suite runs on. POSIX and
// glibc give temporary files, a device whose writes fail (/dev/full) and a
// stream whose reads fail (fopencookie). Windows has neither device nor
// cookie streams: those tests skip with this reason. Its tmpfile() is not
// used even where it exists: under wine the probe saw two processes share
// one, so every temporary here is a file of its own, uniquely named and
// deleted when its stream closes.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#endif

namespace kestro_test {

#if defined(_WIN32)

constexpr const char* NO_FAULTY_STREAMS = "Windows has no /dev/full and no fopencookie";

// A new file in the temporary directory, opened for update in binary mode
// with "D" (deleted on its last close), exclusively ("x"): a name another
// process holds is never reused.
inline std::FILE* temporaryStream() {
    static std::atomic<unsigned> counter{0};
    wchar_t dir[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, dir);
    if (length == 0 || length > MAX_PATH) return nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = std::wstring(dir) + L"kestro-test-" + std::to_wstring(_getpid()) + L"-" +
                                  std::to_wstring(GetCurrentThreadId()) + L"-" + std::to_wstring(counter++);
        if (std::FILE* f = _wfopen(name.c_str(), L"w+bxD")) return f;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

inline std::FILE* fullDevice() { return nullptr; }

// The device that keeps nothing: reads give nothing, writes succeed.
constexpr const char* NULL_DEVICE = "NUL";

// The C runtime's report of a failed assert(), as a pattern around the
// expression's pattern.
inline std::string assertionReport(const std::string& expression) {
    return "Assertion failed: " + expression + ", file ";
}

constexpr bool HAVE_MEMORY_STREAMS = false;
inline std::FILE* memoryReadStream(const void*, std::size_t) { return nullptr; }
inline std::FILE* memoryWriteStream(char**, std::size_t*) { return nullptr; }

#else

constexpr const char* NO_FAULTY_STREAMS = "";

inline std::FILE* temporaryStream() { return std::tmpfile(); }

// Every write to it fails with ENOSPC.
inline std::FILE* fullDevice() { return std::fopen("/dev/full", "wb"); }

constexpr const char* NULL_DEVICE = "/dev/null";

inline std::string assertionReport(const std::string& expression) {
    return "Assertion `" + expression + "' failed";
}

// fmemopen and open_memstream: the fuzzers' streams in memory.
constexpr bool HAVE_MEMORY_STREAMS = true;
inline std::FILE* memoryReadStream(const void* data, const std::size_t size) {
    return fmemopen(const_cast<void*>(data), size, "rb");
}
inline std::FILE* memoryWriteStream(char** buffer, std::size_t* size) { return open_memstream(buffer, size); }

#endif

// Whether this system gives streams that fail (fullDevice, failingAfter).
constexpr bool HAVE_FAULTY_STREAMS = NO_FAULTY_STREAMS[0] == '\0';

}  // namespace kestro_test
