// The adaptive order-0 model: one frequency per byte value, with cumulative
// counts kept in a binary tree over the byte's eight bits so that either
// direction costs eight steps per byte instead of a scan over 256 values.
//
// Tree geometry: level k (0..6) has 2^k nodes stored from index 2^k - 1 on
// (heap order). Byte c meets node 2^k - 1 + (c >> (8 - k)) at level k and goes
// right there when bit 7 - k of c is set. A node holds the sum of symFreq over
// the byte values below it that go left. The bottom split, on bit 0, has no
// node of its own: for the pair 2m, 2m + 1 the left count is symFreq[2m].
//
// Invariants between bytes: every leftCount equals the sum it stands for,
// totFreq = 1 + sum(symFreq), totFreq <= RESCALE_LIMIT (< BOT), symFreq >= 1.
#pragma once

#include <cstdint>

#include "codegen.h"

struct FreqTree {
    std::uint32_t leftCount[127];
    std::uint32_t symFreq[256];
    std::uint32_t totFreq;
};

// Large enough to adapt quickly, small enough that 4,000 bytes of one value
// fit between rescales.
inline constexpr std::uint32_t FREQ_INC = 16;
// The largest total that, after one more increment, still stays below BOT
// (65519 + 16 = 65535 < 65536); the model is halved once the total passes it.
inline constexpr std::uint32_t RESCALE_LIMIT = 65519;
static_assert(RESCALE_LIMIT + FREQ_INC < BOT);

struct Interval {
    std::uint32_t cumFreq;
    std::uint32_t freq;
};

struct Decoded {
    int symbol;
    std::uint32_t cumFreq;
    std::uint32_t freq;
};

void initialise(FreqTree& model);
void rescale(FreqTree& model);

// Emits nothing; it only pins a running sum at this point of the code.
// Without it the compiler defers the encoder walk's additions to the end and
// spills the seven loaded counts to the stack to do so, which costs about a
// tenth of the encoder's speed.
inline void keepInRegister(std::uint32_t& value) {
#if defined(__GNUC__)
    __asm__("" : "+r"(value));
#else
    (void)value;
#endif
}

// The per-byte steps are inline: they run once per byte, and the driver's
// loops lose most of their speed to calls across modules.
inline Interval lookupForEncode(FreqTree& model, const int c) {
    assert(c >= 0 && c <= 255);
    const auto u = static_cast<std::uint32_t>(c);
    std::uint32_t cumFreq = 0;
    // Branch-free: the path is the byte's bits, which a predictor cannot
    // guess on anything but very skewed data. A node either feeds cumFreq
    // (going right) or is counted (going left), never both.
    for (std::uint32_t k = 0; k < 7; ++k) {
        const std::uint32_t n = (1u << k) - 1 + (u >> (8 - k));
        const std::uint32_t right = 0u - ((u >> (7 - k)) & 1u);  // all ones when going right
        cumFreq += model.leftCount[n] & right;
        model.leftCount[n] += FREQ_INC & ~right;
        keepInRegister(cumFreq);
    }
    // The bottom pair's left count is symFreq of the even byte.
    cumFreq += model.symFreq[u & ~1u] & (0u - (u & 1u));
    const std::uint32_t freq = model.symFreq[u];
    model.symFreq[u] += FREQ_INC;
    return {cumFreq, freq};
}

inline Decoded searchForDecode(FreqTree& model, const std::uint32_t target) {
    std::uint32_t t = target;
    int j = 0;
    for (int k = 0; k < 7; ++k) {
        const int n = (1 << k) - 1 + j;
        if (t < model.leftCount[n]) {
            model.leftCount[n] += FREQ_INC;
            j = 2 * j;
        } else {
            t -= model.leftCount[n];
            j = 2 * j + 1;
        }
    }
    int c = 2 * j;
    if (t >= model.symFreq[c]) {
        t -= model.symFreq[c];
        c += 1;
    }
    const std::uint32_t freq = model.symFreq[c];
    model.symFreq[c] += FREQ_INC;
    return {c, target - t, freq};
}

inline void countSymbol(FreqTree& model) {
    model.totFreq += FREQ_INC;
    if (model.totFreq > RESCALE_LIMIT) rescale(model);
}

inline void encodeSymbol(FreqTree& model, RangeCoder& coder, const int c) {
    const std::uint32_t totFreq = model.totFreq;
    const Interval in = lookupForEncode(model, c);
    encodeInterval(coder, in.cumFreq, in.freq, totFreq);
    countSymbol(model);
}

inline int decodeSymbol(FreqTree& model, RangeCoder& coder) {
    const std::uint32_t totFreq = model.totFreq;
    const std::uint32_t target = decodeTarget(coder, totFreq);
    const Decoded d = searchForDecode(model, target);
    removeInterval(coder, d.cumFreq, d.freq, totFreq);
    countSymbol(model);
    return d.symbol;
}
