#include "freq_tree.h"

#include <cassert>

void rescale(FreqTree& model) {
    for (std::uint32_t& n : model.leftCount) n = 0;
    model.totFreq = 1;
    for (int j = 0; j < 256; ++j) {
        std::uint32_t v = model.symFreq[j] >> 1;
        if (v == 0) v = 1;
        model.symFreq[j] = v;
        for (int k = 0; k < 7; ++k) {
            if (((j >> (7 - k)) & 1) == 0) model.leftCount[(1 << k) - 1 + (j >> (8 - k))] += v;
        }
        model.totFreq += v;
    }
}

void initialise(FreqTree& model) {
    // 2 halves to 1: every byte starts with the same count, and the tree is
    // built by the same code that rebuilds it later.
    for (std::uint32_t& f : model.symFreq) f = 2;
    rescale(model);
}
