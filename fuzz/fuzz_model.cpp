// SPDX-License-Identifier: MIT
// The model's invariants after any sequence of coded bytes, across rescales:
// each input byte pair is (value, run length / 16), so short inputs still
// drive the total past the rescale limit many times.
#include <cstring>
#include <iterator>

#include "fuzz_support.h"

namespace {

// A spread of bytes and targets, on copies, so the model under test moves
// only through the coded sequence. All 256 bytes at the end of the input
// only: a copy per byte after every pair would slow the fuzzer tenfold.
void requireIntervalsFit(const FreqTree& model, const std::uint32_t extraTarget, const bool everyByte) {
    const std::uint32_t totFreq = model.totFreq;
    const int some[] = {0, 1, 127, 128, 254, 255, static_cast<int>(extraTarget & 0xFF)};
    for (int i = 0; i < (everyByte ? 256 : static_cast<int>(std::size(some))); ++i) {
        const int c = everyByte ? i : some[i];
        FreqTree copy = model;
        const Interval in = lookupForEncode(copy, c);
        require(in.freq >= 1, "a byte has no interval");
        require(in.cumFreq + in.freq < totFreq, "an interval reaches the total");
    }
    const std::uint32_t targets[] = {0, totFreq / 2, totFreq - 2, totFreq - 1, totFreq,
                                     extraTarget % totFreq, extraTarget, 0xFFFFFFFFu};
    for (const std::uint32_t target : targets) {
        FreqTree copy = model;
        FreqTree branchFreeCopy = model;
        const Decoded d = searchForDecode(copy, target);
        const Decoded e = searchForDecodeBranchFree(branchFreeCopy, target);
        require(d.symbol == e.symbol && d.cumFreq == e.cumFreq && d.freq == e.freq,
                "the two decoder walks disagree");
        require(std::memcmp(&copy, &branchFreeCopy, sizeof copy) == 0, "the two decoder walks count differently");
        require(d.symbol >= 0 && d.symbol <= 255, "search left the byte range");
        require(d.freq >= 1, "search found an empty interval");
        require(d.cumFreq + d.freq < totFreq, "search found an interval past the total");
        if (target < totFreq - 1)
            require(target >= d.cumFreq && target < d.cumFreq + d.freq, "target outside its interval");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, const std::size_t size) {
    std::FILE* sink = std::fopen(kestro_test::NULL_DEVICE, "wb");
    require(sink != nullptr, "no /dev/null");
    RangeCoder coder{};
    beginEncode(coder, sink);
    FreqTree model{};
    initialise(model);
    requireModelIntact(model);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const int c = data[i];
        const int run = 1 + data[i + 1] * 16;
        for (int r = 0; r < run; ++r) encodeSymbol(model, coder, c);
        requireModelIntact(model);
        requireIntervalsFit(model, std::uint32_t{data[i + 1]} * 257u + static_cast<std::uint32_t>(c),
                            i + 3 >= size);
    }
    std::fclose(sink);
    return 0;
}
