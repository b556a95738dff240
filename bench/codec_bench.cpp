// Encode and decode throughput in memory, through the tool's own runs and
// stdio streams over memory buffers, on three kinds of generated data.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "data.h"
#include "runs.h"

namespace {

constexpr std::size_t SIZE = 8 << 20;

using Bytes = std::vector<unsigned char>;

// Compresses into a buffer big enough for any input of this size (the coder
// never writes more than about 1.01 times the input plus 8 bytes).
Bytes compress(const Bytes& input) {
    Bytes out(input.size() + input.size() / 50 + 64);
    std::FILE* in = fmemopen(const_cast<unsigned char*>(input.data()), input.size(), "rb");
    std::FILE* o = fmemopen(out.data(), out.size(), "wb");
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    compressFile(in, o, coder, model, static_cast<std::int32_t>(input.size()));
    std::fflush(o);
    out.resize(static_cast<std::size_t>(std::ftell(o)));
    std::fclose(o);
    std::fclose(in);
    return out;
}

void decompressInto(const Bytes& packed, Bytes& out) {
    std::FILE* in = fmemopen(const_cast<unsigned char*>(packed.data()), packed.size(), "rb");
    std::FILE* o = fmemopen(out.data(), out.size(), "wb");
    std::int32_t n = 0;
    readHeader(in, n);
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    decompressFile(in, o, coder, model, n);
    std::fclose(o);
    std::fclose(in);
}

template <Bytes (*Make)(std::size_t)>
void BM_Encode(benchmark::State& state) {
    const Bytes input = Make(SIZE);
    for (auto _ : state) benchmark::DoNotOptimize(compress(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

template <Bytes (*Make)(std::size_t)>
void BM_Decode(benchmark::State& state) {
    const Bytes input = Make(SIZE);
    const Bytes packed = compress(input);
    Bytes out(SIZE + 1);
    for (auto _ : state) {
        decompressInto(packed, out);
        benchmark::DoNotOptimize(out.data());
    }
    out.resize(SIZE);
    if (out != input) state.SkipWithError("round trip differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

BENCHMARK_TEMPLATE(BM_Encode, kestro_bench::textLike)->Name("encode/text")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Encode, kestro_bench::skewed)->Name("encode/skewed")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Encode, kestro_bench::uniform)->Name("encode/random")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, kestro_bench::textLike)->Name("decode/text")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, kestro_bench::skewed)->Name("decode/skewed")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, kestro_bench::uniform)->Name("decode/random")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
