// SPDX-License-Identifier: MIT
// Inputs built to make the compressed output as long as possible, for the
// test of kestro_compress_bound: each picks its next byte by looking at the
// state a real compression of the bytes so far would be in.
#pragma once

#include <cstdint>
#include <vector>

#include "codegen.h"
#include "freq_tree.h"

namespace kestro_test {

// Always the byte the model currently gives the smallest interval (the
// lowest such value on a tie): the most expensive byte under the model's
// counts, through as many rescales as the length brings.
inline std::vector<unsigned char> rarestByteFirst(const std::size_t length) {
    FreqTree model{};
    initialise(model);
    std::vector<unsigned char> out;
    out.reserve(length);
    while (out.size() < length) {
        int rarest = 0;
        for (int c = 1; c < 256; ++c)
            if (model.symFreq[c] < model.symFreq[rarest]) rarest = c;
        lookupForEncode(model, rarest);
        countSymbol(model);
        out.push_back(static_cast<unsigned char>(rarest));
    }
    return out;
}

// Counts the bytes the coder shifts out instead of keeping them.
struct CountingSink {
    std::size_t bytes = 0;
};
inline void putByte(CountingSink& sink, int) { ++sink.bytes; }

// Each byte chosen, among all 256, for the largest loss of the coder's
// state: the bits shifted out this step minus the bits the interval still
// holds, which also counts what the rounding and the carry-less cut throw
// away. Tries every byte on a copy of the coder, with the model's intervals
// as its next step would see them.
inline std::vector<unsigned char> costliestByteFirst(const std::size_t length) {
    FreqTree model{};
    initialise(model);
    RangeCoder<CountingSink> coder{};
    beginEncode(coder, CountingSink{});
    std::vector<unsigned char> out;
    out.reserve(length);
    while (out.size() < length) {
        int worst = 0;
        double worstLoss = -1e9;
        std::uint32_t cumFreq = 0;
        for (int c = 0; c < 256; ++c) {
            RangeCoder<CountingSink> trial = coder;
            trial.stream.bytes = 0;
            encodeInterval(trial, cumFreq, model.symFreq[c], model.totFreq);
            // Bits out, less the log2 of the width kept (as an exponent and
            // a mantissa step, which is all a comparison needs).
            double kept = 0;
            for (std::uint32_t r = trial.range; r > 1; r >>= 1) kept += 1;
            const double loss = 8.0 * static_cast<double>(trial.stream.bytes) - kept;
            if (loss > worstLoss) {
                worstLoss = loss;
                worst = c;
            }
            cumFreq += model.symFreq[c];
        }
        encodeSymbol(model, coder, worst);
        out.push_back(static_cast<unsigned char>(worst));
    }
    return out;
}

}  // namespace kestro_test
