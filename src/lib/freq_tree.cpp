#include "freq_tree.h"

#include <cassert>

namespace {

// Visits every node of the tree bottom up with the sums of the frequencies in
// its left and right halves. sum[j] holds the total under node j of the level
// below the one being visited; it is overwritten in place, index j having
// been read already.
template <typename Visit>
void visitNodesBottomUp(const FreqTree& model, Visit visit) {
    std::uint32_t sum[128];
    for (int j = 0; j < 128; ++j) sum[j] = model.symFreq[2 * j] + model.symFreq[2 * j + 1];
    for (int k = 6; k >= 0; --k) {
        const int nodes = 1 << k;
        for (int j = 0; j < nodes; ++j) {
            visit(nodes - 1 + j, sum[2 * j], sum[2 * j + 1]);
            sum[j] = sum[2 * j] + sum[2 * j + 1];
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
    // A node's count is the sum of its left half. Built bottom up from subtree
    // sums, these are the same values as adding each byte's count to every
    // node where it goes left, in a tenth of the steps and without a branch on
    // the byte's bits.
    visitNodesBottomUp(model, [&model](const int node, const std::uint32_t left, std::uint32_t) {
        model.leftCount[node] = left;
    });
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
    visitNodesBottomUp(model, [&rarer](int, const std::uint32_t left, const std::uint32_t right) {
        rarer += left < right ? left : right;
    });
    // rarer / total <= 2.0, in integers: the crossover measured between the two
    // walks (text and binaries come out at 1.3 to 1.9, uniform bytes near 3.8).
    constexpr std::uint64_t LIMIT_TENTHS = 20;
    return rarer * 10 <= LIMIT_TENTHS * (model.totFreq - 1);
}
