// SPDX-License-Identifier: MIT
// The range coder: a carry-less coder over 32-bit unsigned arithmetic.
//
// What the reader must know first:
//
//  * The interval is [low, low + range) on a 32-bit window of an infinitely
//    long binary fraction. `low` wraps modulo 2^32; nothing ever carries into
//    a byte that has already been written.
//  * TOP = 2^24. A byte is settled, and shifted out, when low and low + range
//    agree in their top eight bits, i.e. (low ^ (low + range)) < TOP.
//  * BOT = 2^16. After every normalisation range >= BOT. When the interval
//    straddles a top-byte boundary while narrower than BOT, it is cut down to
//    end exactly at that boundary, range = (-low) mod 2^16, instead of
//    propagating a carry later. That cut is what makes the coder carry-less;
//    it costs a little ratio, never exactness.
//  * The model keeps totFreq <= 65519 < BOT, so r = range / totFreq >= 1:
//    every symbol keeps a non-empty sub-interval, and the decoder can always
//    tell symbols apart. The three checks in encodeInterval/removeInterval
//    guard exactly this and stay active in every build type.
//  * r may also be taken as the high half of range times a reciprocal of
//    totFreq (reciprocalOf, divideByReciprocal): exact for every total the
//    model can hold, so both ways give the same bytes.
//  * Bytes go out most significant first. The decoder reads exactly the bytes
//    the encoder wrote: four at the start for the four flushed at the end,
//    and one for every byte shifted out in between.
//  * A read past the end of the stream yields EOF (-1), which is OR-ed into
//    `code` as 0xFFFFFFFF. Decoding goes on; the caller sees afterwards that
//    the stream was read past its end and decides what to say about it.
//  * The stream is a stdio stream or memory (byte_io.h); the arithmetic, and
//    so every byte, is the same for both.
#pragma once

#include <cstdint>
#include <cstdio>

#include "byte_io.h"

// The coder's checks guard the format's exactness, so they must not vanish in
// a release build: switch assert on for this header, then restore the
// includer's choice. Expansion happens where the inline bodies below are
// parsed, so the restored setting does not reach them.
#ifdef NDEBUG
#define KESTRO_CODEGEN_RESTORE_NDEBUG
#undef NDEBUG
#endif
#include <cassert>

// The stream is held by value: a copy of the coder in a run's loop keeps a
// memory sink's position in registers, as it does the three fields (and a
// FILE pointer, or a pointer to a memory source, costs one register).
template <typename Stream = std::FILE*>
struct RangeCoder {
    std::uint32_t low;
    std::uint32_t code;
    std::uint32_t range;
    Stream stream;
};

// A byte is settled once low and low + range share their top eight bits.
inline constexpr std::uint32_t TOP = std::uint32_t{1} << 24;
// The narrowest interval normalisation leaves; it must exceed every total the
// model can hand over (65519), so that range / totFreq is never zero.
inline constexpr std::uint32_t BOT = std::uint32_t{1} << 16;

template <typename Stream>
inline void beginEncode(RangeCoder<Stream>& coder, const Stream stream) {
    coder.stream = stream;
    coder.low = 0;
    coder.code = 0;
    // 2^32 - 1, not 2^32: the full width does not fit, and the first division
    // by totFreq sees this value.
    coder.range = 0xFFFFFFFFu;
}

// Shared by both directions: true when another byte must be shifted, after
// applying the cut if the interval straddles a boundary while too narrow.
template <typename Stream>
inline bool needsShift(RangeCoder<Stream>& coder) {
    if ((coder.low ^ (coder.low + coder.range)) < TOP) return true;
    if (coder.range >= BOT) return false;
    coder.range = (0u - coder.low) & (BOT - 1);
    return true;
}

inline void checkInterval(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq) {
    // clang-format off
    assert(cumFreq+freq<totFreq);
    assert(freq);
    assert(totFreq<=BOT);
    // clang-format on
}

// encodeInterval in its two halves, for a loop that puts other work between
// them: the arithmetic, then the normalisation.
template <typename Stream>
inline void narrowInterval(RangeCoder<Stream>& coder, std::uint32_t cumFreq, std::uint32_t freq,
                           std::uint32_t totFreq) {
    checkInterval(cumFreq, freq, totFreq);
    const std::uint32_t r = coder.range / totFreq;
    coder.low += r * cumFreq;
    coder.range = r * freq;
}

template <typename Stream>
inline void shiftOutSettled(RangeCoder<Stream>& coder) {
    while (needsShift(coder)) {
        putByte(coder.stream, static_cast<int>(coder.low >> 24));
        coder.range <<= 8;
        coder.low <<= 8;
    }
}

template <typename Stream>
inline void encodeInterval(RangeCoder<Stream>& coder, std::uint32_t cumFreq, std::uint32_t freq,
                           std::uint32_t totFreq) {
    narrowInterval(coder, cumFreq, freq, totFreq);
    shiftOutSettled(coder);
}

template <typename Stream>
inline void flushEncoder(RangeCoder<Stream>& coder) {
    for (int i = 0; i < 4; ++i) {
        putByte(coder.stream, static_cast<int>(coder.low >> 24));
        coder.low <<= 8;
    }
}

// EOF is -1, and as a 32-bit value it sets every bit of code: that is the
// defined result of reading past the end.
template <typename Stream>
inline void shiftInByte(RangeCoder<Stream>& coder) {
    coder.code = (coder.code << 8) | static_cast<std::uint32_t>(getByte(coder.stream));
}

// One shift of the decoder's normalisation with a byte the caller has read
// (or EOF): for a caller that feeds the bytes as they come and may have to
// wait for the next one between two shifts. needsShift may be asked again
// after a wait: with the cut already made it gives the same answer.
template <typename Stream>
inline void shiftInGiven(RangeCoder<Stream>& coder, const int byte) {
    coder.code = (coder.code << 8) | static_cast<std::uint32_t>(byte);
    coder.range <<= 8;
    coder.low <<= 8;
}

template <typename Stream>
inline void beginDecode(RangeCoder<Stream>& coder, const Stream stream) {
    coder.stream = stream;
    coder.range = 0xFFFFFFFFu;
    coder.low = 0;
    coder.code = 0;
    for (int i = 0; i < 4; ++i) shiftInByte(coder);
}

// range / totFreq as the high half of one multiply, for a loop that knows
// the total two bytes before it needs the quotient: the division by the total
// is the first step of the decoder's chain from one byte to the next, and the
// reciprocal comes from the floating-point divider, off that chain.
//
// Exact for every 32-bit dividend n and every divisor 256 <= d <= 2^16 when
// 2^64 / d <= m < 2^64 / d + 2^32 / d: n * m / 2^64 is then at least n / d
// and exceeds it by less than 2^32 * 2^32 / (d * 2^64) = 1 / d, while a
// quotient n / d sits at least 1 / d below the next integer, so both floors
// agree. 2^64 / d is below 2^56, where a double is off by at most 8 and the
// truncation takes off less than 1 more; adding 16 puts m between 7 and 24
// above 2^64 / d, deep inside the window, which is at least 65536 wide. The
// model's totals run from 257 to 65535.
inline std::uint64_t reciprocalOf(const std::uint32_t totFreq) {
    assert(totFreq >= 256 && totFreq <= BOT);
    constexpr double TWO_TO_64 = 18446744073709551616.0;
    // Through the signed conversion: the quotient is below 2^56, and the
    // unsigned one costs a compare and a branch.
    const auto m = static_cast<std::int64_t>(TWO_TO_64 / static_cast<double>(totFreq));
    return static_cast<std::uint64_t>(m) + 16;
}

// The high half of n * reciprocal from two 32 x 32 -> 64 products, for
// compilers without a 128-bit type: of the low product only its carry into
// bit 32 reaches the result.
inline std::uint32_t divideByReciprocalInHalves(const std::uint32_t n, const std::uint64_t reciprocal) {
    const std::uint64_t low = std::uint64_t{n} * (reciprocal & 0xFFFFFFFFu);
    const std::uint64_t high = std::uint64_t{n} * (reciprocal >> 32);
    return static_cast<std::uint32_t>((high + (low >> 32)) >> 32);
}

// WebAssembly has a 128-bit type but no instruction for its product: clang
// calls a helper (__multi3) for it, once per byte; the halves are exact too.
inline std::uint32_t divideByReciprocal(const std::uint32_t n, const std::uint64_t reciprocal) {
#if defined(__SIZEOF_INT128__) && !defined(__wasm__)
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint32_t>((static_cast<Wide>(n) * reciprocal) >> 64);
#else
    return divideByReciprocalInHalves(n, reciprocal);
#endif
}

// decodeTarget, given reciprocalOf(totFreq): the same range and target.
template <typename Stream>
inline std::uint32_t decodeTargetBy(RangeCoder<Stream>& coder, const std::uint64_t reciprocal) {
    coder.range = divideByReciprocal(coder.range, reciprocal);
    return (coder.code - coder.low) / coder.range;
}

// Leaves r = range / totFreq in range for removeInterval, as the encoder's
// r would be.
template <typename Stream>
inline std::uint32_t decodeTarget(RangeCoder<Stream>& coder, std::uint32_t totFreq) {
    coder.range /= totFreq;
    return (coder.code - coder.low) / coder.range;
}

// removeInterval in its two halves, for a caller that feeds the
// normalisation's bytes itself (shiftInGiven): the arithmetic, with range
// still holding r from decodeTarget, then the normalisation.
template <typename Stream>
inline void narrowForDecode(RangeCoder<Stream>& coder, std::uint32_t cumFreq, std::uint32_t freq,
                            std::uint32_t totFreq) {
    checkInterval(cumFreq, freq, totFreq);
    coder.low += coder.range * cumFreq;
    coder.range *= freq;
}

template <typename Stream>
inline void removeInterval(RangeCoder<Stream>& coder, std::uint32_t cumFreq, std::uint32_t freq,
                           std::uint32_t totFreq) {
    narrowForDecode(coder, cumFreq, freq, totFreq);
    while (needsShift(coder)) shiftInGiven(coder, getByte(coder.stream));
}

// removeInterval with the normalisation's first step taken without a
// branch, where the next byte is at hand: whether the top byte is settled,
// or the interval cut, decides about as often one way as the other on
// most data, and the branch that asks it is the decoder's most mispredicted
// one. The step decides with conditional moves; any further steps, far
// rarer, take the loop, which asks again from the first and finds the same
// answers: the same bytes in every case.
template <typename Stream>
inline void removeIntervalPeeking(RangeCoder<Stream>& coder, std::uint32_t cumFreq, std::uint32_t freq,
                                  std::uint32_t totFreq) {
    narrowForDecode(coder, cumFreq, freq, totFreq);
    std::uint32_t next = 0;
    if (peekByte(coder.stream, next)) {
        // Masks, not conditions: written with ?: or if, the compiler makes
        // branches of them again. A shift is one of 8 bits or of none.
        const std::uint32_t low = coder.low;
        const std::uint32_t range = coder.range;
        const std::uint32_t settled = 0u - static_cast<std::uint32_t>((low ^ (low + range)) < TOP);
        const std::uint32_t narrow = 0u - static_cast<std::uint32_t>(range < BOT);
        const std::uint32_t cut = narrow & ~settled;
        const std::uint32_t shift = settled | narrow;
        const std::uint32_t width = (range & ~cut) | ((0u - low) & (BOT - 1) & cut);
        const std::uint32_t bits = shift & 8;
        coder.code = (coder.code << bits) | (next & shift);
        coder.range = width << bits;
        coder.low = low << bits;
        skipPeeked(coder.stream, bits >> 3);
    }
    while (needsShift(coder)) shiftInGiven(coder, getByte(coder.stream));
}

#ifdef KESTRO_CODEGEN_RESTORE_NDEBUG
#undef KESTRO_CODEGEN_RESTORE_NDEBUG
#define NDEBUG
#include <cassert>
#endif
