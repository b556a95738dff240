// SPDX-License-Identifier: MIT
// Encode and decode throughput in memory, on three kinds of generated data:
// through the tool's own runs over stdio streams on memory buffers, through
// the library's buffer functions, which run the same engine over memory
// directly, and through its incremental functions in pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "data.h"
#include "kestro.h"
#include "runs.h"

namespace {

constexpr std::size_t SIZE = 8 << 20;

using Bytes = std::vector<unsigned char>;

// Compresses into a buffer big enough for any input of this size (the coder
// never writes more than about 1.01 times the input plus 8 bytes).
// A hook that does what the tool's progress display does on every call while
// nothing is drawn: read the clock.
bool readClock(void* state, std::int32_t) {
    *static_cast<std::chrono::steady_clock::time_point*>(state) = std::chrono::steady_clock::now();
    return true;
}
std::chrono::steady_clock::time_point lastCall;
const ProgressHook CLOCK_HOOK{readClock, &lastCall};

Bytes compress(const Bytes& input, const ProgressHook* progress = nullptr) {
    Bytes out(input.size() + input.size() / 50 + 64);
    std::FILE* in = fmemopen(const_cast<unsigned char*>(input.data()), input.size(), "rb");
    std::FILE* o = fmemopen(out.data(), out.size(), "wb");
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    compressFile(in, o, coder, model, static_cast<std::int32_t>(input.size()), progress);
    std::fflush(o);
    out.resize(static_cast<std::size_t>(std::ftell(o)));
    std::fclose(o);
    std::fclose(in);
    return out;
}

void decompressInto(const Bytes& packed, Bytes& out, const ProgressHook* progress = nullptr) {
    std::FILE* in = fmemopen(const_cast<unsigned char*>(packed.data()), packed.size(), "rb");
    std::FILE* o = fmemopen(out.data(), out.size(), "wb");
    std::int32_t n = 0;
    readHeader(in, n);
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    decompressFile(in, o, coder, model, n, progress);
    std::fclose(o);
    std::fclose(in);
}

template <Bytes (*Make)(std::size_t), bool WithProgress = false>
void BM_Encode(benchmark::State& state) {
    const Bytes input = Make(SIZE);
    for (auto _ : state) benchmark::DoNotOptimize(compress(input, WithProgress ? &CLOCK_HOOK : nullptr));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

template <Bytes (*Make)(std::size_t), bool WithProgress = false>
void BM_Decode(benchmark::State& state) {
    const Bytes input = Make(SIZE);
    const Bytes packed = compress(input);
    Bytes out(SIZE + 1);
    for (auto _ : state) {
        decompressInto(packed, out, WithProgress ? &CLOCK_HOOK : nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    out.resize(SIZE);
    if (out != input) state.SkipWithError("round trip differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

template <Bytes (*Make)(std::size_t)>
void BM_BufferCompress(benchmark::State& state) {
    const Bytes input = Make(SIZE);
    Bytes out(kestro_compress_bound(SIZE));
    size_t written = 0;
    for (auto _ : state) {
        kestro_compress(out.data(), out.size(), input.data(), input.size(), &written);
        benchmark::DoNotOptimize(out.data());
    }
    if (Bytes(out.begin(), out.begin() + static_cast<long>(written)) != compress(input))
        state.SkipWithError("not the tool's bytes");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

template <Bytes (*Make)(std::size_t)>
void BM_BufferDecompress(benchmark::State& state) {
    const Bytes input = Make(SIZE);
    const Bytes packed = compress(input);
    Bytes out(SIZE);
    size_t written = 0;
    for (auto _ : state) {
        kestro_decompress(out.data(), out.size(), packed.data(), packed.size(), &written);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != input) state.SkipWithError("round trip differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

// The incremental functions in pieces of `piece` bytes in and `piece` bytes
// of room out, as a program fed from a socket or a file in blocks would
// call them. The bytes are checked against the buffer functions'.
// Returns the size written, or 0 when the run failed.
std::size_t codeInPieces(kestro_stream* s, const Bytes& src, Bytes& out, const std::size_t piece) {
    std::size_t in = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t give = std::min(piece, src.size() - in);
        const std::size_t room = std::min(piece, out.size() - at);
        size_t produced = 0;
        size_t consumed = 0;
        const kestro_result r = kestro_stream_code(s, out.data() + at, room, &produced, src.data() + in, give, &consumed,
                                                   in + give == src.size());
        in += consumed;
        at += produced;
        if (r == KESTRO_OK) return at;
        if (r != KESTRO_MORE) return 0;
    }
}

template <Bytes (*Make)(std::size_t)>
void BM_IncrementalCompress(benchmark::State& state) {
    const Bytes input = Make(SIZE);
    const auto piece = static_cast<std::size_t>(state.range(0));
    Bytes out(kestro_compress_bound(SIZE));
    std::size_t size = 0;
    for (auto _ : state) {
        kestro_stream* s = nullptr;
        kestro_encoder_new(&s, input.size());
        size = codeInPieces(s, input, out, piece);
        kestro_stream_free(s);
        benchmark::DoNotOptimize(out.data());
    }
    if (Bytes(out.begin(), out.begin() + static_cast<long>(size)) != compress(input))
        state.SkipWithError("not the buffer functions' bytes");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

template <Bytes (*Make)(std::size_t)>
void BM_IncrementalDecompress(benchmark::State& state) {
    const Bytes input = Make(SIZE);
    const Bytes packed = compress(input);
    const auto piece = static_cast<std::size_t>(state.range(0));
    Bytes out(SIZE);
    for (auto _ : state) {
        kestro_stream* s = nullptr;
        kestro_decoder_new(&s);
        if (codeInPieces(s, packed, out, piece) != SIZE) state.SkipWithError("the decoder failed");
        kestro_stream_free(s);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != input) state.SkipWithError("round trip differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}

BENCHMARK_TEMPLATE(BM_Encode, kestro_bench::textLike)->Name("encode/text")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Encode, kestro_bench::skewed)->Name("encode/skewed")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Encode, kestro_bench::uniform)->Name("encode/random")->Unit(benchmark::kMillisecond);
// The same runs with a progress hook, as the tool runs on a terminal.
BENCHMARK_TEMPLATE(BM_Encode, kestro_bench::textLike, true)->Name("encode/text/progress")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, kestro_bench::textLike)->Name("decode/text")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, kestro_bench::skewed)->Name("decode/skewed")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, kestro_bench::uniform)->Name("decode/random")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Decode, kestro_bench::textLike, true)->Name("decode/text/progress")->Unit(benchmark::kMillisecond);
// The buffer functions, each followed by the incremental functions on the
// same data in 64 KiB and 1 KiB pieces.
#define KESTRO_BENCH_KIND(Make, kind)                                                                            \
    BENCHMARK_TEMPLATE(BM_BufferCompress, Make)->Name("kestro_compress/" kind)->Unit(benchmark::kMillisecond);     \
    BENCHMARK_TEMPLATE(BM_IncrementalCompress, Make)                                                             \
        ->Name("kestro_stream_code/encode/" kind)                                                                \
        ->Arg(65536)                                                                                             \
        ->Arg(1024)                                                                                              \
        ->Unit(benchmark::kMillisecond);                                                                         \
    BENCHMARK_TEMPLATE(BM_BufferDecompress, Make)->Name("kestro_decompress/" kind)->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(BM_IncrementalDecompress, Make)                                                           \
        ->Name("kestro_stream_code/decode/" kind)                                                                \
        ->Arg(65536)                                                                                             \
        ->Arg(1024)                                                                                              \
        ->Unit(benchmark::kMillisecond)
KESTRO_BENCH_KIND(kestro_bench::textLike, "text");
KESTRO_BENCH_KIND(kestro_bench::skewed, "skewed");
KESTRO_BENCH_KIND(kestro_bench::uniform, "random");

}  // namespace

BENCHMARK_MAIN();
