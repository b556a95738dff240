// SPDX-License-Identifier: MIT
// What the engine takes from its system, under one name on every system:
// the C library's unlocked byte calls and stream locks, and a monotonic
// clock. POSIX systems have getc_unlocked, flockfile and clock_gettime;
// Windows' C runtime has the same calls under names of its own, and its
// clock is the performance counter (winpthreads' clock_gettime would make
// every program that links the library need libwinpthread-1.dll).
//
// Nothing else in the engine knows which system it is on: the bytes are the
// same everywhere, since only where a byte comes from differs here.
#pragma once

#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
// The clock alone: without the rest of windows.h, and its min and max.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <ctime>
#endif

#if defined(_WIN32)

inline int unlockedGetc(std::FILE* const stream) { return _getc_nolock(stream); }
inline void unlockedPutc(const int c, std::FILE* const stream) { _putc_nolock(c, stream); }
inline void lockStream(std::FILE* const stream) { _lock_file(stream); }
inline void unlockStream(std::FILE* const stream) { _unlock_file(stream); }

// The counter's frequency is fixed at boot: read once per call is cheap
// enough for a clock read once per segment of thousands of bytes.
inline std::uint64_t monotonicNs() {
    LARGE_INTEGER count, frequency;
    if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
        return 0;
    const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
    const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds and the rest apart, so that the product cannot wrap.
    return ticks / perSecond * 1000000000u + ticks % perSecond * 1000000000u / perSecond;
}

#else

inline int unlockedGetc(std::FILE* const stream) { return getc_unlocked(stream); }
inline void unlockedPutc(const int c, std::FILE* const stream) { putc_unlocked(c, stream); }
inline void lockStream(std::FILE* const stream) { flockfile(stream); }
inline void unlockStream(std::FILE* const stream) { funlockfile(stream); }

inline std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

#endif
