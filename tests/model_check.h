// SPDX-License-Identifier: MIT
// The model's invariants, checked the long way. Used by the tests and the
// fuzz targets; the tool itself never needs it.
#pragma once

#include <cstdint>

#include "freq_tree.h"

// nullptr when every invariant holds, else a description of the first one
// that does not.
inline const char* modelInvariantBroken(const FreqTree& model) {
    std::uint32_t total = 1;
    for (const std::uint32_t f : model.symFreq) {
        if (f < 1) return "a symFreq is 0";
        total += f;
    }
    if (model.totFreq != total) return "totFreq is not 1 + the sum of symFreq";
    if (model.totFreq > RESCALE_LIMIT) return "totFreq is above the rescale limit";
    for (int k = 0; k < 7; ++k) {
        const int width = 1 << (8 - k);  // byte values under one node of this level
        for (int j = 0; j < (1 << k); ++j) {
            std::uint32_t left = 0;
            for (int c = j * width; c < j * width + width / 2; ++c) left += model.symFreq[c];
            if (model.leftCount[(1 << k) - 1 + j] != left) return "a leftCount is not the sum it stands for";
        }
    }
    return nullptr;
}
