// SPDX-License-Identifier: MIT
// Writes the inputs of tests/cross_check into a directory: the worked
// examples, the sizes around the model's rescale points, and a few MB of
// generated data of the kinds that take different paths through the coder
// and the decoder's two walks. The same bytes on every run.
//
// Usage: make_corpus DIR
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "generated.h"

namespace {

using kestro_test::Bytes;
using kestro_test::runsOf;
using kestro_test::textLike;
using kestro_test::uniform;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes repeat(const unsigned char value, const std::size_t count) { return Bytes(count, value); }

Bytes ascending(const std::size_t length) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(i & 0xFF);
    return out;
}

Bytes skewed(const std::size_t size, const unsigned seed) {
    std::mt19937 rng(seed);
    std::geometric_distribution<int> value(0.08);
    Bytes out(size);
    for (unsigned char& b : out) b = static_cast<unsigned char>(value(rng) & 0xFF);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void write(const std::string& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    constexpr std::size_t MIB = 1 << 20;
    // The worked examples.
    write(dir, "empty", {});
    write(dir, "one_a", text("a"));
    write(dir, "abc", text("abc"));
    write(dir, "ten_a", repeat('a', 10));
    write(dir, "hello_world", text("hello world"));
    write(dir, "all_bytes_once", ascending(256));
    write(dir, "a_5000", repeat('a', 5000));
    write(dir, "ascending_10231", ascending(10231));
    // The first rescale comes with the 4,079th byte of one value; ascending
    // data reaches the limit exactly after byte 10,230.
    for (const std::size_t n : {4078, 4079, 4080}) write(dir, "a_" + std::to_string(n), repeat('a', n));
    for (const std::size_t n : {10230, 10232}) write(dir, "ascending_" + std::to_string(n), ascending(n));
    // A few MB of generated data, each more than one of the runs' blocks.
    write(dir, "text", textLike(MIB + 17, 1));
    write(dir, "skewed", skewed(MIB, 2));
    write(dir, "uniform", uniform(MIB, 3));
    write(dir, "runs", runsOf(MIB, 4));
    write(dir, "mixed", concat({textLike(200000, 5), uniform(200000, 6), runsOf(200000, 7), skewed(200000, 8)}));
    return 0;
}
