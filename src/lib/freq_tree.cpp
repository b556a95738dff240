// SPDX-License-Identifier: MIT
#include "freq_tree.h"

#include <cassert>

void rescale(FreqTree& model) {
    std::uint32_t total = 1;
    for (std::uint32_t& f : model.symFreq) {
        f = f > 1 ? f >> 1 : 1;  // 1 stays 1; 2 and 3 become 1
        total += f;
    }
    model.totFreq = total;
    // A node's count is the sum of its left half. Built bottom up from
    // subtree sums, these are the same values as adding each byte's count to
    // every node where it goes left, in a tenth of the steps and without a
    // branch on the byte's bits: sum[j] holds the total under node j of the
    // level below, overwritten in place once read.
    //
    // Here, in the body of rescale and through no helper: GCC 12 for 32-bit
    // ARM miscompiled this loop when it sat in a function of its own (a
    // visitor over a const reference to the model, or a plain function over
    // the arrays): at -O1 and -O2 its inter-procedural analysis took the
    // call for one whose stores do not matter and dropped it, leaving every
    // node 0. With no call there is nothing to drop; the cross-machine suite
    // checks every byte on that target at each level.
    std::uint32_t sum[128];
    for (int j = 0; j < 128; ++j) sum[j] = model.symFreq[2 * j] + model.symFreq[2 * j + 1];
    for (int k = 6; k >= 0; --k) {
        const int nodes = 1 << k;
        for (int j = 0; j < nodes; ++j) {
            model.leftCount[nodes - 1 + j] = sum[2 * j];
            sum[j] = sum[2 * j] + sum[2 * j + 1];
        }
    }
}

#if defined(__wasm__)
std::array<EncodePath, 256> ENCODE_PATHS;

[[gnu::constructor]] static void buildEncodePaths() { ENCODE_PATHS = makeEncodePaths(); }
#endif

void initialise(FreqTree& model) {
    // 2 halves to 1: every byte starts with the same count, and the tree is
    // built by the same code that rebuilds it later.
    for (std::uint32_t& f : model.symFreq) f = 2;
    rescale(model);
}

std::uint32_t rarerTurnsInTenths(const FreqTree& model) {
    // The share of bytes that take the rarer side of each split: the bottom
    // pairs, then every node, from subtree sums built as rescale builds them
    // (in this body too, for the same reason).
    std::uint64_t rarer = 0;
    std::uint32_t sum[128];
    for (int j = 0; j < 128; ++j) {
        const std::uint32_t even = model.symFreq[2 * j];
        const std::uint32_t odd = model.symFreq[2 * j + 1];
        rarer += even < odd ? even : odd;
        sum[j] = even + odd;
    }
    for (int k = 6; k >= 0; --k) {
        for (int j = 0; j < (1 << k); ++j) {
            const std::uint32_t left = sum[2 * j];
            const std::uint32_t right = sum[2 * j + 1];
            rarer += left < right ? left : right;
            sum[j] = left + right;
        }
    }
    return static_cast<std::uint32_t>(rarer * 10 / (model.totFreq - 1));
}

bool walkIsPredictable(const FreqTree& model) {
    // 2.0 turns a byte: the crossover measured between the two walks (text
    // and binaries come out at 1.3 to 1.9, uniform bytes near 3.8).
    constexpr std::uint32_t LIMIT_TENTHS = 20;
    return rarerTurnsInTenths(model) <= LIMIT_TENTHS;
}
