// SPDX-License-Identifier: MIT
// Generated inputs for the benchmarks: the same bytes on every run.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestro_bench {

// Words drawn from a vocabulary with a Zipf-like skew, separated by spaces
// and now and then a line end: close to source text for an order-0 model.
inline std::vector<unsigned char> textLike(const std::size_t size) {
    std::mt19937 rng(1);
    std::vector<std::string> vocabulary;
    const char letters[] = "etaoinshrdlcumwfgypbvkjxqz_";
    std::geometric_distribution<int> letter(0.18);
    std::uniform_int_distribution<int> length(1, 9);
    for (int i = 0; i < 2000; ++i) {
        std::string w;
        for (int n = length(rng); n > 0; --n) w += letters[letter(rng) % 27];
        vocabulary.push_back(w);
    }
    std::vector<double> weights;
    for (int i = 1; i <= 2000; ++i) weights.push_back(1.0 / i);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::vector<unsigned char> out;
    out.reserve(size);
    while (out.size() < size) {
        const std::string& w = vocabulary[static_cast<std::size_t>(pick(rng))];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

// Bytes from a geometric distribution: a few values dominate.
inline std::vector<unsigned char> skewed(const std::size_t size) {
    std::mt19937 rng(2);
    std::geometric_distribution<int> value(0.08);
    std::vector<unsigned char> out(size);
    for (unsigned char& b : out) b = static_cast<unsigned char>(value(rng) & 0xFF);
    return out;
}

inline std::vector<unsigned char> uniform(const std::size_t size) {
    std::mt19937 rng(3);
    std::vector<unsigned char> out(size);
    for (unsigned char& b : out) b = static_cast<unsigned char>(rng() & 0xFF);
    return out;
}

}  // namespace kestro_bench
