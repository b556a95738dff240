// SPDX-License-Identifier: MIT
// Generated inputs for the tests and the cross-machine corpus: the same
// bytes on every run with one standard library (the distributions are not
// specified to the bit across libraries; nothing here needs them to be).
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <vector>

namespace kestro_test {

using Bytes = std::vector<unsigned char>;

// Words from a skewed vocabulary with spaces and newlines: the data the
// branching decoder walk is chosen for.
inline Bytes textLike(const std::size_t size, const unsigned seed) {
    static const char* const words[] = {"the", "of", "and", "a", "to", "in", "is", "int", "return", "const",
                                        "std", "value", "for", "if", "x", "node", "range", "#include"};
    std::mt19937 rng(seed);
    std::geometric_distribution<int> pick(0.25);
    Bytes out;
    while (out.size() < size) {
        const int w = pick(rng) % static_cast<int>(std::size(words));
        for (const char* p = words[w]; *p && out.size() < size; ++p) out.push_back(static_cast<unsigned char>(*p));
        if (out.size() < size) out.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
    return out;
}

inline Bytes uniform(const std::size_t size, const unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (unsigned char& b : out) b = static_cast<unsigned char>(rng() & 0xFF);
    return out;
}

// Long runs of one value with rare others: many bytes shift nothing, a few
// shift several, and the model swings far between rescales.
inline Bytes runsOf(const std::size_t size, const unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const auto value = static_cast<unsigned char>(rng() % 3 == 0 ? rng() & 0xFF : 0x20);
        const std::size_t run = 1 + rng() % 3000;
        for (std::size_t i = 0; i < run && out.size() < size; ++i) out.push_back(value);
    }
    return out;
}

// Independent bytes of a skewed (exponential) distribution, as residuals
// are: a predictable tree by its counts, turns a predictor cannot learn.
inline Bytes skewed(const std::size_t size, const unsigned seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<double> draw(0.15);
    Bytes out(size);
    for (unsigned char& b : out) {
        const double v = draw(rng);
        b = static_cast<unsigned char>(v < 255 ? v : 255);
    }
    return out;
}

}  // namespace kestro_test
