// SPDX-License-Identifier: MIT
// The calls outside the C API's contract that the library can see, and
// refuses with KESTRO_E_MISUSE before it reads or writes anything: a NULL
// buffer with a nonzero size, and a source and destination that share a
// byte (the coder would read what it has just written).
#pragma once

#include <cstddef>
#include <cstdint>

inline bool missing(const void* const p, const std::size_t size) { return p == nullptr && size != 0; }

// Whether [a, a + aSize) and [b, b + bSize) share a byte: compared as
// integers, since the pointers of two objects have no order in C++.
inline bool overlap(const void* const a, const std::size_t aSize, const void* const b, const std::size_t bSize) {
    if (aSize == 0 || bSize == 0) return false;
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return x < y ? y - x < aSize : x - y < bSize;
}

inline bool bufferMisuse(const void* const dst, const std::size_t dstCapacity, const void* const src,
                         const std::size_t srcSize) {
    return missing(dst, dstCapacity) || missing(src, srcSize) || overlap(dst, dstCapacity, src, srcSize);
}
