// SPDX-License-Identifier: MIT
// The C API against its contracts: the worked examples through the buffer
// and the stream functions, every result, capacities around the exact size,
// damaged and appended data, and the bound on the worst inputs we can make.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "generated.h"
#include "kestro.h"
#include "stream_support.h"
#include "worst_case.h"

namespace {

using kestro_test::Bytes;
using kestro_test::uniform;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes hex(const std::string& digits) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 3)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

struct Example {
    const char* name;
    Bytes input;
    Bytes compressed;
};

// The worked examples, which are also the tool's files byte for byte.
const std::vector<Example>& examples() {
    static const std::vector<Example> all = {
        {"empty", {}, hex("00 00 00 00 00 00 00 00")},
        {"one byte", {0x61}, hex("01 00 00 00 60 9F 60 9F")},
        {"abc", text("abc"), hex("03 00 00 00 61 0A 48 D0 F3 00")},
        {"ten a", Bytes(10, 0x61), hex("0A 00 00 00 60 FF ED DF 5D 0F 08")},
        {"hello world", text("hello world"), hex("0B 00 00 00 67 F7 33 10 F6 87 66 05 E6 C1 51 B0 00")},
        {"5000 a", Bytes(5000, 0x61),
         hex("88 13 00 00 60 FF ED E0 C4 7E A4 F9 7B 86 5A A7 AA 10 1B C3 30 F7 6D 9C 45 6F 72 19")},
    };
    return all;
}

const Example& example(const std::string& name) {
    for (const Example& e : examples())
        if (name == e.name) return e;
    std::abort();
}

// A whole buffer call: its result, its out-parameter, and the destination,
// which is exactly `capacity` bytes (a write past it is an overflow the
// sanitizers see) inside a guard that must stay untouched.
struct BufferCall {
    kestro_result result;
    size_t written;
    Bytes bytes;  // dst[0 .. written)
};

constexpr unsigned char GUARD = 0xA5;
constexpr std::size_t GUARD_SIZE = 16;

template <typename Function>
BufferCall callInto(Function function, const Bytes& src, const std::size_t capacity) {
    Bytes dst(capacity + 2 * GUARD_SIZE, GUARD);
    // The source in a buffer of exactly its size: a read past it is seen.
    std::vector<unsigned char> source(src.begin(), src.end());
    size_t written = 12345;
    const kestro_result result =
        function(capacity ? dst.data() + GUARD_SIZE : nullptr, capacity, source.empty() ? nullptr : source.data(),
                 source.size(), &written);
    for (std::size_t i = 0; i < GUARD_SIZE; ++i) {
        EXPECT_EQ(dst[i], GUARD) << "written before dst";
        EXPECT_EQ(dst[GUARD_SIZE + capacity + i], GUARD) << "written past dstCapacity";
    }
    const auto begin = dst.begin() + static_cast<long>(GUARD_SIZE);
    return {result, written, Bytes(begin, begin + static_cast<long>(std::min<std::size_t>(written, capacity)))};
}

BufferCall compressInto(const Bytes& src, const std::size_t capacity) { return callInto(kestro_compress, src, capacity); }
BufferCall decompressInto(const Bytes& src, const std::size_t capacity) {
    return callInto(kestro_decompress, src, capacity);
}

// One row: what a call is given and everything it must give back.
struct BufferCase {
    std::string name;
    bool compress;
    Bytes src;
    std::size_t capacity;
    kestro_result result;
    Bytes output;  // the bytes that must be in dst, *written of them
};

std::vector<BufferCase> bufferCases() {
    std::vector<BufferCase> rows;
    for (const Example& e : examples()) {
        const std::string name = e.name;
        const std::size_t packed = e.compressed.size();
        const std::size_t n = e.input.size();
        rows.push_back({name + ": compress into the exact size", true, e.input, packed, KESTRO_OK, e.compressed});
        rows.push_back({name + ": compress into the bound", true, e.input, kestro_compress_bound(n), KESTRO_OK,
                        e.compressed});
        rows.push_back({name + ": compress into one byte less", true, e.input, packed - 1, KESTRO_E_DST_TOO_SMALL, {}});
        rows.push_back({name + ": compress into nothing", true, e.input, 0, KESTRO_E_DST_TOO_SMALL, {}});
        rows.push_back({name + ": decompress into the exact size", false, e.compressed, n, KESTRO_OK, e.input});
        rows.push_back({name + ": decompress into more", false, e.compressed, n + 100, KESTRO_OK, e.input});
        if (n > 0) {
            rows.push_back(
                {name + ": decompress into one byte less", false, e.compressed, n - 1, KESTRO_E_DST_TOO_SMALL, {}});
            rows.push_back({name + ": decompress into nothing", false, e.compressed, 0, KESTRO_E_DST_TOO_SMALL, {}});
        }
        Bytes appended = e.compressed;
        for (const unsigned char b : text("trailing bytes")) appended.push_back(b);
        rows.push_back({name + ": bytes after the coded data are ignored", false, appended, n, KESTRO_OK, e.input});
    }
    const Bytes hello = text("hello world");
    rows.push_back({"header only: N bytes defined by the decoder", false, hex("03 00 00 00"), 3, KESTRO_E_TRUNCATED,
                    hex("FF FF FF")});
    rows.push_back({"one coded byte of four", false, hex("01 00 00 00 60"), 1, KESTRO_E_TRUNCATED, hex("FF")});
    rows.push_back({"zero length, no coded data", false, hex("00 00 00 00"), 0, KESTRO_E_TRUNCATED, {}});
    rows.push_back({"empty source", false, {}, 10, KESTRO_E_TOO_SHORT, {}});
    rows.push_back({"three bytes", false, hex("01 00 00"), 10, KESTRO_E_TOO_SHORT, {}});
    rows.push_back({"negative length", false, hex("FF FF FF FF 00 00 00 00"), 10, KESTRO_E_BAD_HEADER, {}});
    rows.push_back({"most negative length", false, hex("00 00 00 80 00 00 00 00"), 10, KESTRO_E_BAD_HEADER, {}});
    // Refused on the header alone, before anything is decoded.
    rows.push_back({"largest length into a small buffer", false, hex("FF FF FF 7F"), 100, KESTRO_E_DST_TOO_SMALL, {}});
    return rows;
}

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

// A row's name as a test name: letters and digits, the rest as '_'.
template <typename Row>
std::string rowName(const testing::TestParamInfo<Row>& row) {
    std::string id;
    for (const char ch : row.param.name) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return id;
}

class Buffers : public testing::TestWithParam<BufferCase> {};

TEST_P(Buffers, CallMatchesTheTable) {
    const BufferCase& c = GetParam();
    const BufferCall call = c.compress ? compressInto(c.src, c.capacity) : decompressInto(c.src, c.capacity);
    EXPECT_EQ(call.result, c.result) << kestro_result_string(call.result);
    const bool wrote = c.result == KESTRO_OK || c.result == KESTRO_E_TRUNCATED;
    EXPECT_EQ(call.written, wrote ? c.output.size() : 0u);
    if (wrote) {
        EXPECT_EQ(call.bytes, c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Buffers, testing::ValuesIn(bufferCases()), rowName<BufferCase>);

// Cut at every length: too short for a header is refused; from four bytes
// on, exactly the N bytes that the tool's own run defines come out, with
// KESTRO_E_TRUNCATED until the data is whole again.
TEST(Buffers, EveryCutOfAnExampleGivesTheToolsBytes) {
    for (const char* name : {"hello world", "5000 a"}) {
        const Example& e = example(name);
        for (std::size_t length = 0; length <= e.compressed.size(); ++length) {
            SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(length));
            const Bytes cut(e.compressed.begin(), e.compressed.begin() + static_cast<long>(length));
            const BufferCall call = decompressInto(cut, e.input.size());
            if (length < 4) {
                EXPECT_EQ(call.result, KESTRO_E_TOO_SHORT);
                EXPECT_EQ(call.written, 0u);
                continue;
            }
            Bytes expected;
            kestro_test::decompressInMemory(cut, expected);
            EXPECT_EQ(call.result, length < e.compressed.size() ? KESTRO_E_TRUNCATED : KESTRO_OK);
            EXPECT_EQ(call.written, e.input.size());
            EXPECT_EQ(call.bytes, expected);
        }
    }
}

TEST(Buffers, SourcesLargerThanTheHeaderHoldsAreRefusedUnread) {
    // src is one byte, srcSize says 2^31: reading it at all would be an
    // overflow.
    const unsigned char one = 0x61;
    unsigned char dst[64];
    size_t written = 99;
    for (const size_t size : {size_t{1} << 31, SIZE_MAX}) {
        EXPECT_EQ(kestro_compress(dst, sizeof dst, &one, size, &written), KESTRO_E_SRC_TOO_LARGE);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(kestro_compress_bound(size), 0u);
    }
    // 3 * n + 8, or SIZE_MAX where that does not fit (32-bit machines).
    const std::uint64_t largest = 3 * ((std::uint64_t{1} << 31) - 1) + 8;
    EXPECT_EQ(kestro_compress_bound((size_t{1} << 31) - 1), largest > SIZE_MAX ? SIZE_MAX : size_t(largest));
}

TEST(Buffers, DecompressedSizeReadsOnlyTheHeader) {
    struct Row {
        Bytes src;
        kestro_result result;
        size_t n;
    } const rows[] = {
        {hex("0B 00 00 00"), KESTRO_OK, 11},  // the header of hello world, nothing after it
        {hex("FF FF FF 7F"), KESTRO_OK, 0x7FFFFFFF},
        {hex("00 00 00 00 12"), KESTRO_OK, 0},
        {hex("0B 00 00"), KESTRO_E_TOO_SHORT, 77},
        {{}, KESTRO_E_TOO_SHORT, 77},
        {hex("00 00 00 80"), KESTRO_E_BAD_HEADER, 77},
    };
    for (const Row& row : rows) {
        const std::vector<unsigned char> exact(row.src.begin(), row.src.end());
        size_t n = 77;
        EXPECT_EQ(kestro_decompressed_size(exact.empty() ? nullptr : exact.data(), exact.size(), &n), row.result);
        EXPECT_EQ(n, row.n);
    }
}

TEST(Buffers, SizesMayBeLeftOut) {
    const Example& e = example("hello world");
    Bytes packed(e.compressed.size());
    EXPECT_EQ(kestro_compress(packed.data(), packed.size(), e.input.data(), e.input.size(), nullptr), KESTRO_OK);
    EXPECT_EQ(packed, e.compressed);
    Bytes restored(e.input.size());
    EXPECT_EQ(kestro_decompress(restored.data(), restored.size(), packed.data(), packed.size(), nullptr), KESTRO_OK);
    EXPECT_EQ(restored, e.input);
}

// The buffer functions and the tool's stdio runs give the same bytes, on
// data large enough to cross blocks, rescales and both decoder walks.
TEST(Buffers, LargeInputsGiveTheToolsBytes) {
    Bytes mixed = uniform(150000, 1);
    for (int i = 0; i < 200000; ++i) mixed.push_back(static_cast<unsigned char>("etaoin "[i % 7]));
    for (const Bytes* input : {&mixed}) {
        Bytes viaStreams;
        ASSERT_EQ(kestro_test::compressInMemory(*input, static_cast<std::int32_t>(input->size()), viaStreams),
                  RunResult::ok);
        const BufferCall packed = compressInto(*input, kestro_compress_bound(input->size()));
        ASSERT_EQ(packed.result, KESTRO_OK);
        EXPECT_TRUE(packed.bytes == viaStreams);
        const BufferCall restored = decompressInto(packed.bytes, input->size());
        ASSERT_EQ(restored.result, KESTRO_OK);
        EXPECT_TRUE(restored.bytes == *input);
        // A destination one byte short of the result is refused, whole
        // blocks before the end.
        EXPECT_EQ(compressInto(*input, packed.written - 1).result, KESTRO_E_DST_TOO_SMALL);
    }
}

// The bound holds on the costliest inputs we can construct, through many
// rescales; it is loose there too (each coded byte can shift out at most
// three, and these shift out little more than one).
TEST(Bound, HoldsOnTheWorstInputsWeCanMake) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{255}, std::size_t{4079}, std::size_t{200000}}) {
        for (const Bytes& input : {kestro_test::rarestByteFirst(n), kestro_test::costliestByteFirst(n)}) {
            SCOPED_TRACE(n);
            const BufferCall packed = compressInto(input, kestro_compress_bound(n));
            ASSERT_EQ(packed.result, KESTRO_OK);
            EXPECT_LE(packed.written, kestro_compress_bound(n));
            EXPECT_GT(packed.written, n) << "not a costly input";
        }
    }
}

TEST(Bound, NeverDecreasesUpToTheLargestLength) {
    const size_t largest = (size_t{1} << 31) - 1;
    size_t previous = 0;
    for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{1000}, largest - 1, largest}) {
        EXPECT_GE(kestro_compress_bound(n), previous);
        EXPECT_GE(kestro_compress_bound(n), n + 8);
        previous = kestro_compress_bound(n);
    }
}

// Calls outside the contract that the library can see: refused with
// KESTRO_E_MISUSE before anything is read or written.
TEST(Misuse, NullPointersWithSizesAndOverlappingBuffersAreRefusedUntouched) {
    const Example& hello = example("hello world");
    enum Function { compress, decompress, size };
    struct Row {
        const char* name;
        Function function;
        std::ptrdiff_t dstAt;  // offsets into one buffer; -1 for NULL
        std::size_t dstCapacity;
        std::ptrdiff_t srcAt;
        std::size_t srcSize;
        kestro_result result;
    };
    const std::size_t packed = hello.compressed.size();
    const Row rows[] = {
        {"compress: NULL destination with a capacity", compress, -1, 100, 200, 11, KESTRO_E_MISUSE},
        {"compress: NULL source with a size", compress, 0, 100, -1, 11, KESTRO_E_MISUSE},
        {"compress: in place", compress, 0, 1000, 0, 11, KESTRO_E_MISUSE},
        {"compress: the source inside the destination", compress, 0, 1000, 500, 11, KESTRO_E_MISUSE},
        {"compress: the destination's last byte is the source's first", compress, 0, 101, 100, 11, KESTRO_E_MISUSE},
        {"compress: the source's last byte is the destination's first", compress, 10, 100, 0, 11, KESTRO_E_MISUSE},
        {"compress: side by side", compress, 0, 100, 100, 11, KESTRO_OK},
        {"decompress: NULL destination with a capacity", decompress, -1, 11, 200, packed, KESTRO_E_MISUSE},
        {"decompress: NULL source with a size", decompress, 0, 11, -1, packed, KESTRO_E_MISUSE},
        {"decompress: in place", decompress, 200, 11, 200, packed, KESTRO_E_MISUSE},
        {"decompress: the destination runs into the source", decompress, 190, 11, 200, packed, KESTRO_E_MISUSE},
        {"decompress: side by side", decompress, 189, 11, 200, packed, KESTRO_OK},
        {"size: NULL source with a size", size, 0, 0, -1, packed, KESTRO_E_MISUSE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One buffer: the input at offset 200 for decompressing, at 100 or
        // wherever the row puts it for compressing.
        Bytes buffer(2000, 0x5A);
        const Bytes& input = row.function == compress ? hello.input : hello.compressed;
        if (row.srcAt >= 0) std::copy(input.begin(), input.end(), buffer.begin() + row.srcAt);
        const Bytes before = buffer;
        unsigned char* const dst = row.dstAt < 0 ? nullptr : buffer.data() + row.dstAt;
        const unsigned char* const src = row.srcAt < 0 ? nullptr : buffer.data() + row.srcAt;
        size_t written = 77;
        size_t n = 77;
        const kestro_result result =
            row.function == compress     ? kestro_compress(dst, row.dstCapacity, src, row.srcSize, &written)
            : row.function == decompress ? kestro_decompress(dst, row.dstCapacity, src, row.srcSize, &written)
                                         : kestro_decompressed_size(src, row.srcSize, &n);
        EXPECT_EQ(result, row.result) << kestro_result_string(result);
        if (row.result == KESTRO_E_MISUSE) {
            EXPECT_TRUE(buffer == before) << "the buffers were touched";
            if (row.function == size) {
                EXPECT_EQ(n, 77u);
            } else {
                EXPECT_EQ(written, 0u);
            }
        }
    }
    std::FILE* stream = kestro_test::temporaryStream();
    size_t n = 77;
    EXPECT_EQ(kestro_compress_stream(nullptr, stream, 0), KESTRO_E_MISUSE);
    EXPECT_EQ(kestro_compress_stream(stream, nullptr, 0), KESTRO_E_MISUSE);
    EXPECT_EQ(kestro_decompress_stream(nullptr, stream, &n), KESTRO_E_MISUSE);
    EXPECT_EQ(kestro_decompress_stream(stream, nullptr, &n), KESTRO_E_MISUSE);
    EXPECT_EQ(kestro_test::sizeOf(stream), 0);
    std::fclose(stream);
}

// The largest N that complete data of a size can hold: never below what
// real data reaches (long runs of one value come nearest), and never
// decreasing.
TEST(DecompressBound, HoldsForCompleteDataAndNeverDecreases) {
    for (size_t c = 0; c < 8; ++c) EXPECT_EQ(kestro_decompress_bound(c), 0u) << c;
    EXPECT_EQ(kestro_decompress_bound(8), 2832u);
    EXPECT_EQ(kestro_decompress_bound(SIZE_MAX), 0x7FFFFFFFu);
    size_t previous = 0;
    for (size_t c = 8; c < 2100000; c += 1 + c / 7) {
        const size_t bound = kestro_decompress_bound(c);
        EXPECT_GE(bound, previous) << c;
        EXPECT_LE(bound, 0x7FFFFFFFu);
        previous = bound;
    }
    std::vector<Bytes> inputs;
    for (const Example& e : examples()) inputs.push_back(e.input);
    for (const std::size_t n : {std::size_t{2832}, std::size_t{100000}, std::size_t{3} << 20})
        for (const int value : {0x00, 0x61, 0xFF}) inputs.emplace_back(n, static_cast<unsigned char>(value));
    double nearest = 0;
    for (const Bytes& input : inputs) {
        const BufferCall packed = compressInto(input, kestro_compress_bound(input.size()));
        ASSERT_EQ(packed.result, KESTRO_OK);
        const size_t bound = kestro_decompress_bound(packed.written);
        EXPECT_LE(input.size(), bound) << input.size() << " bytes in " << packed.written;
        if (bound < 0x7FFFFFFFu && !input.empty()) nearest = std::max(nearest, double(input.size()) / double(bound));
    }
    std::printf("the nearest input comes to %.3f of the bound\n", nearest);
}

// A stream over the bytes, or an empty one.
std::FILE* readable(const Bytes& bytes) { return kestro_test::streamWith(bytes); }

struct StreamCase {
    std::string name;
    bool compress;
    Bytes input;       // what the input stream holds
    size_t n;          // compressing: the length to code
    kestro_result result;
    Bytes output;      // what the output stream must hold
    size_t decodedN;   // decompressing: *n afterwards
};

std::vector<StreamCase> streamCases() {
    std::vector<StreamCase> rows;
    for (const Example& e : examples()) {
        const std::string name = e.name;
        rows.push_back({name + ": compress", true, e.input, e.input.size(), KESTRO_OK, e.compressed, 0});
        rows.push_back({name + ": decompress", false, e.compressed, 0, KESTRO_OK, e.input, e.input.size()});
    }
    const Example& hello = example("hello world");
    Bytes longer = hello.input;
    longer.push_back('!');
    rows.push_back({"compress codes the first n bytes only", true, longer, hello.input.size(), KESTRO_OK,
                    hello.compressed, 0});
    rows.push_back({"compress: the input ends before n", true, hello.input, hello.input.size() + 1, KESTRO_E_READ,
                    {}, 0});
    rows.push_back({"compress: more than the header holds", true, {}, size_t{1} << 31, KESTRO_E_SRC_TOO_LARGE, {}, 0});
    rows.push_back({"decompress: header only", false, hex("03 00 00 00"), 0, KESTRO_E_TRUNCATED, hex("FF FF FF"), 3});
    rows.push_back({"decompress: too short", false, hex("0B 00"), 0, KESTRO_E_TOO_SHORT, {}, 0});
    rows.push_back({"decompress: negative length", false, hex("FF FF FF FF 00 00 00 00"), 0, KESTRO_E_BAD_HEADER, {}, 0});
    return rows;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, CallMatchesTheTable) {
    const StreamCase& c = GetParam();
    std::FILE* in = readable(c.input);
    std::FILE* out = kestro_test::temporaryStream();
    size_t n = 77;
    const kestro_result result = c.compress ? kestro_compress_stream(in, out, c.n) : kestro_decompress_stream(in, out, &n);
    EXPECT_EQ(result, c.result) << kestro_result_string(result);
    if (result == KESTRO_OK || result == KESTRO_E_TRUNCATED) {
        EXPECT_EQ(kestro_test::readAll(out), c.output);
    }
    if (!c.compress) {
        EXPECT_EQ(n, c.decodedN);
    }
    std::fclose(out);
    std::fclose(in);
}

INSTANTIATE_TEST_SUITE_P(Table, Streams, testing::ValuesIn(streamCases()), rowName<StreamCase>);

// Streams that fail: a full disk, and streams opened the wrong way round,
// whose every read or write sets their error indicator.
TEST(Streams, FailingStreamsAreReported) {
    if (!kestro_test::HAVE_FAULTY_STREAMS) GTEST_SKIP() << kestro_test::NO_FAULTY_STREAMS;
    const Example& hello = example("hello world");
    std::FILE* full = kestro_test::fullDevice();
    ASSERT_NE(full, nullptr);
    std::FILE* in = readable(hello.input);
    EXPECT_EQ(kestro_compress_stream(in, full, hello.input.size()), KESTRO_E_WRITE);
    std::fclose(in);
    in = readable(hello.compressed);
    size_t n = 0;
    std::clearerr(full);  // or the call refuses the stream at once
    EXPECT_EQ(kestro_decompress_stream(in, full, &n), KESTRO_E_WRITE);
    EXPECT_EQ(n, hello.input.size());
    std::fclose(in);
    std::fclose(full);

    std::FILE* writeOnly = std::fopen(kestro_test::NULL_DEVICE, "wb");
    std::FILE* out = kestro_test::temporaryStream();
    EXPECT_EQ(kestro_compress_stream(writeOnly, out, 10), KESTRO_E_READ);
    EXPECT_EQ(kestro_decompress_stream(writeOnly, out, &n), KESTRO_E_READ);
    std::fclose(out);
    std::fclose(writeOnly);
}

// A stream whose error indicator is set before the call is refused before
// anything is read or written, whichever way it codes.
TEST(Streams, StreamsThatFailedBeforeAreRefused) {
    const Example& hello = example("hello world");
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compress" : "decompress");
        const Bytes& input = compress ? hello.input : hello.compressed;
        // Failed input: a write to a read-only stream sets its indicator and
        // leaves its bytes readable.
        std::FILE* in = readable(input);
        std::FILE* readOnly = ::fdopen(::dup(::fileno(in)), "rb");
        std::fclose(in);
        EXPECT_EQ(std::fputc('x', readOnly), EOF);
        ASSERT_TRUE(std::ferror(readOnly));
        std::FILE* out = kestro_test::temporaryStream();
        size_t n = 77;
        EXPECT_EQ(compress ? kestro_compress_stream(readOnly, out, input.size()) : kestro_decompress_stream(readOnly, out, &n),
                  KESTRO_E_READ);
        EXPECT_EQ(kestro_test::sizeOf(out), 0) << "something was written";
        std::fclose(out);
        std::fclose(readOnly);

        // Failed output: a stream whose write failed (it was opened for
        // reading: every C runtime refuses that write and sets the
        // indicator, where a read from a write-only stream is not refused by
        // all of them).
        in = readable(input);
        std::FILE* failedOutput = std::fopen(kestro_test::NULL_DEVICE, "rb");
        ASSERT_NE(failedOutput, nullptr);
        EXPECT_EQ(std::fputc('x', failedOutput), EOF);
        ASSERT_TRUE(std::ferror(failedOutput));
        EXPECT_EQ(compress ? kestro_compress_stream(in, failedOutput, input.size())
                           : kestro_decompress_stream(in, failedOutput, &n),
                  KESTRO_E_WRITE);
        EXPECT_EQ(std::ftell(in), 0) << "something was read";
        std::fclose(failedOutput);
        std::fclose(in);
    }
}

// A read that fails while decoding ends the call within a block of output,
// not after all N bytes of the header.
TEST(Streams, ReadErrorWhileDecodingStopsWithinABlock) {
    if (!kestro_test::HAVE_FAULTY_STREAMS) GTEST_SKIP() << kestro_test::NO_FAULTY_STREAMS;
    Bytes packed = hex("FF FF FF 7F");
    for (const unsigned char b : uniform(100, 3)) packed.push_back(b);
    std::FILE* in = kestro_test::failingAfter(packed);
    std::FILE* out = kestro_test::temporaryStream();
    size_t n = 0;
    EXPECT_EQ(kestro_decompress_stream(in, out, &n), KESTRO_E_READ);
    EXPECT_EQ(n, 0x7FFFFFFFu);
    EXPECT_LE(kestro_test::sizeOf(out), 1 << 16);
    std::fclose(out);
    std::fclose(in);
}

// Whatever follows the coded data in the stream is left for the caller.
TEST(Streams, DecompressingStopsAfterTheCodedData) {
    const Example& abc = example("abc");
    const Example& hello = example("hello world");
    Bytes both = abc.compressed;
    both.insert(both.end(), hello.compressed.begin(), hello.compressed.end());
    std::FILE* in = readable(both);
    std::FILE* out = kestro_test::temporaryStream();
    size_t n = 0;
    ASSERT_EQ(kestro_decompress_stream(in, out, &n), KESTRO_OK);
    ASSERT_EQ(kestro_decompress_stream(in, out, &n), KESTRO_OK);
    Bytes expected = abc.input;
    expected.insert(expected.end(), hello.input.begin(), hello.input.end());
    EXPECT_EQ(kestro_test::readAll(out), expected);
    std::fclose(out);
    std::fclose(in);
}

// A value outside the enum has a text of its own too; C can pass one, and
// api_c_test does.
TEST(Results, EachHasItsOwnFixedText) {
    const kestro_result all[] = {KESTRO_OK,          KESTRO_E_DST_TOO_SMALL, KESTRO_E_SRC_TOO_LARGE,
                                 KESTRO_E_TOO_SHORT, KESTRO_E_BAD_HEADER,    KESTRO_E_TRUNCATED,
                                 KESTRO_E_READ,      KESTRO_E_WRITE,         KESTRO_E_MISUSE,
                                 KESTRO_MORE,        KESTRO_E_NO_MEMORY};
    std::vector<std::string> seen;
    for (const kestro_result r : all) {
        const char* t = kestro_result_string(r);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(std::string(t), "");
        EXPECT_EQ(t, kestro_result_string(r)) << "the same static text each time";
        for (const std::string& s : seen) EXPECT_NE(s, t);
        seen.emplace_back(t);
    }
}

TEST(Version, TheLibraryMatchesItsHeader) {
    EXPECT_EQ(kestro_version_number(), static_cast<unsigned>(KESTRO_VERSION_NUMBER));
    EXPECT_EQ(kestro_version_number(), 10500u);
    EXPECT_STREQ(kestro_version_string(), "1.5.0");
}

// Two calls that pass the same two streams the other way round, side by
// side: each needs both locks, and they must never hold one each. A
// deadlock shows as calls that stop finishing; the watch gives them far
// longer than they need, then ends the test program, whose threads can
// no longer be joined.
TEST(Threads, StreamsPassedBothWaysRoundDoNotDeadlock) {
    std::FILE* x = kestro_test::temporaryStream();
    std::FILE* y = kestro_test::temporaryStream();
    constexpr int CALLS = 20000;
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    const auto calls = [&](std::FILE* from, std::FILE* to) {
        for (int i = 0; i < CALLS; ++i)
            if (kestro_compress_stream(from, to, 0) != KESTRO_OK) ++failures;
        ++finished;
    };
    std::thread a(calls, x, y);
    std::thread b(calls, y, x);
    for (int waited = 0; finished < 2; ++waited) {
        if (waited == 600) {
            std::fprintf(stderr, "the two calls deadlocked\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    std::fclose(y);
    std::fclose(x);
}

// No global state: many threads compress and decompress side by side, each
// getting exactly what a lone call gives. Run under ThreadSanitizer too.
TEST(Threads, CallsRunSideBySide) {
    constexpr int THREADS = 8;
    std::vector<Bytes> inputs;
    std::vector<Bytes> expected;
    for (int t = 0; t < THREADS; ++t) {
        inputs.push_back(t % 2 ? uniform(40000 + 1000u * static_cast<unsigned>(t), static_cast<unsigned>(t))
                               : kestro_test::rarestByteFirst(30000 + static_cast<std::size_t>(t)));
        expected.push_back(compressInto(inputs.back(), kestro_compress_bound(inputs.back().size())).bytes);
    }
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const Bytes& input = inputs[static_cast<std::size_t>(t)];
            for (int round = 0; round < 5; ++round) {
                Bytes packed(kestro_compress_bound(input.size()));
                size_t size = 0;
                if (kestro_compress(packed.data(), packed.size(), input.data(), input.size(), &size) != KESTRO_OK)
                    ++failures[static_cast<std::size_t>(t)];
                packed.resize(size);
                if (packed != expected[static_cast<std::size_t>(t)]) ++failures[static_cast<std::size_t>(t)];
                Bytes restored(input.size());
                if (kestro_decompress(restored.data(), restored.size(), packed.data(), packed.size(), &size) !=
                        KESTRO_OK ||
                    restored != input)
                    ++failures[static_cast<std::size_t>(t)];
                std::FILE* in = kestro_test::streamWith(input);
                std::FILE* out = kestro_test::temporaryStream();
                if (kestro_compress_stream(in, out, input.size()) != KESTRO_OK ||
                    kestro_test::readAll(out) != expected[static_cast<std::size_t>(t)])
                    ++failures[static_cast<std::size_t>(t)];
                std::fclose(out);
                std::fclose(in);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
