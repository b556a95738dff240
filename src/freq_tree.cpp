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

Interval lookupForEncode(FreqTree& model, const int c) {
    assert(c >= 0 && c <= 255);
    std::uint32_t cumFreq = 0;
    for (int k = 0; k < 7; ++k) {
        const int n = (1 << k) - 1 + (c >> (8 - k));
        if ((c >> (7 - k)) & 1)
            cumFreq += model.leftCount[n];
        else
            model.leftCount[n] += FREQ_INC;
    }
    if (c & 1) cumFreq += model.symFreq[c - 1];
    const std::uint32_t freq = model.symFreq[c];
    model.symFreq[c] += FREQ_INC;
    return {cumFreq, freq};
}

Decoded searchForDecode(FreqTree& model, const std::uint32_t target) {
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

void countSymbol(FreqTree& model) {
    model.totFreq += FREQ_INC;
    if (model.totFreq > RESCALE_LIMIT) rescale(model);
}

void encodeSymbol(FreqTree& model, RangeCoder& coder, const int c) {
    const std::uint32_t totFreq = model.totFreq;
    const Interval in = lookupForEncode(model, c);
    encodeInterval(coder, in.cumFreq, in.freq, totFreq);
    countSymbol(model);
}

int decodeSymbol(FreqTree& model, RangeCoder& coder) {
    const std::uint32_t totFreq = model.totFreq;
    const std::uint32_t target = decodeTarget(coder, totFreq);
    const Decoded d = searchForDecode(model, target);
    removeInterval(coder, d.cumFreq, d.freq, totFreq);
    countSymbol(model);
    return d.symbol;
}
