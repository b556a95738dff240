#include "freq_tree.h"

#include <cassert>

namespace {

// The sums under every node of the tree, from the 256 frequencies: left[n]
// and right[n] are the totals of node n's two halves (heap order). Taken as
// differences of running sums, in one pass over the bytes and one over the
// nodes, these are the values that adding each byte's count to every node
// where it goes left gives, in a fraction of the steps and without a branch
// on the byte's bits.
//
// The nodes are filled in heap order, through an index that only counts up.
// GCC 12 for 32-bit ARM miscompiles the obvious bottom-up build (level 6
// first, each level from its first index 2^k - 1): at -O1 and -O2 its
// inter-procedural analysis takes the call for one whose stores do not
// matter and drops it, leaving every node 0, with or without a callback.
// This form gives it nothing to get wrong; the cross-machine suite checks
// every byte on that target.
void nodeHalves(const std::uint32_t (&symFreq)[256], std::uint32_t (&left)[127], std::uint32_t (&right)[127]) {
    // below[c]: the sum of symFreq over the byte values below c.
    std::uint32_t below[257];
    below[0] = 0;
    for (int c = 0; c < 256; ++c) below[c + 1] = below[c] + symFreq[c];
    int n = 0;
    for (int k = 0; k < 7; ++k) {
        const int width = 256 >> k;  // byte values under one node of level k
        for (int first = 0; first < 256; first += width, ++n) {
            const int middle = first + width / 2;
            left[n] = below[middle] - below[first];
            right[n] = below[first + width] - below[middle];
        }
    }
}

}  // namespace

void rescale(FreqTree& model) {
    std::uint32_t total = 1;
    for (std::uint32_t& f : model.symFreq) {
        f = f > 1 ? f >> 1 : 1;  // 1 stays 1; 2 and 3 become 1
        total += f;
    }
    model.totFreq = total;
    // A node's count is the sum of its left half.
    std::uint32_t right[127];
    nodeHalves(model.symFreq, model.leftCount, right);
}

void initialise(FreqTree& model) {
    // 2 halves to 1: every byte starts with the same count, and the tree is
    // built by the same code that rebuilds it later.
    for (std::uint32_t& f : model.symFreq) f = 2;
    rescale(model);
}

bool walkIsPredictable(const FreqTree& model) {
    std::uint64_t rarer = 0;
    for (int j = 0; j < 128; ++j) {
        const std::uint32_t even = model.symFreq[2 * j];
        const std::uint32_t odd = model.symFreq[2 * j + 1];
        rarer += even < odd ? even : odd;
    }
    std::uint32_t left[127];
    std::uint32_t right[127];
    nodeHalves(model.symFreq, left, right);
    for (int n = 0; n < 127; ++n) rarer += left[n] < right[n] ? left[n] : right[n];
    // rarer / total <= 2.0, in integers: the crossover measured between the two
    // walks (text and binaries come out at 1.3 to 1.9, uniform bytes near 3.8).
    constexpr std::uint64_t LIMIT_TENTHS = 20;
    return rarer * 10 <= LIMIT_TENTHS * (model.totFreq - 1);
}
