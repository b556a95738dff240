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
Interval lookupForEncode(FreqTree& model, int c);
Decoded searchForDecode(FreqTree& model, std::uint32_t target);
void countSymbol(FreqTree& model);
void encodeSymbol(FreqTree& model, RangeCoder& coder, int c);
int decodeSymbol(FreqTree& model, RangeCoder& coder);
