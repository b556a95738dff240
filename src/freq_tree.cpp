#include "freq_tree.h"

#include <cassert>

void rescale(FreqTree& model) {
    std::uint32_t total = 1;
    for (std::uint32_t& f : model.symFreq) {
        f = f > 1 ? f >> 1 : 1;  // 1 stays 1; 2 and 3 become 1
        total += f;
    }
    model.totFreq = total;
    // The tree is rebuilt bottom up from subtree sums: a node's count is the
    // sum of its left child's whole subtree. These are the same values as
    // adding each byte's count to every node where it goes left, in a tenth
    // of the steps and without a branch on the byte's bits.
    std::uint32_t sum[128];  // sum[j]: everything under node j of the level below
    for (int j = 0; j < 128; ++j) sum[j] = model.symFreq[2 * j] + model.symFreq[2 * j + 1];
    for (int k = 6; k >= 0; --k) {
        const int nodes = 1 << k;
        for (int j = 0; j < nodes; ++j) {
            model.leftCount[nodes - 1 + j] = sum[2 * j];
            sum[j] = sum[2 * j] + sum[2 * j + 1];  // in place: index j was read already
        }
    }
}

void initialise(FreqTree& model) {
    // 2 halves to 1: every byte starts with the same count, and the tree is
    // built by the same code that rebuilds it later.
    for (std::uint32_t& f : model.symFreq) f = 2;
    rescale(model);
}

bool walkIsPredictable(const FreqTree& model) {
    // sum[j]: the total count under node j of the level below the current one.
    std::uint32_t sum[128];
    std::uint64_t rarer = 0;
    for (int j = 0; j < 128; ++j) {
        const std::uint32_t even = model.symFreq[2 * j];
        const std::uint32_t odd = model.symFreq[2 * j + 1];
        rarer += even < odd ? even : odd;
        sum[j] = even + odd;
    }
    for (int k = 6; k >= 0; --k) {
        const int nodes = 1 << k;
        for (int j = 0; j < nodes; ++j) {
            const std::uint32_t left = model.leftCount[nodes - 1 + j];
            const std::uint32_t right = sum[2 * j + 1];
            rarer += left < right ? left : right;
            sum[j] = sum[2 * j] + right;
        }
    }
    // rarer / total <= 2.0, in integers: the crossover measured between the two
    // walks (text and binaries come out at 1.3 to 1.9, uniform bytes near 3.8).
    constexpr std::uint64_t LIMIT_TENTHS = 20;
    return rarer * 10 <= LIMIT_TENTHS * sum[0];
}
