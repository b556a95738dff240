// SPDX-License-Identifier: MIT
// The incremental functions against the buffer functions: any way of cutting
// the data into pieces, in and out, must give the same bytes, and the
// decoder must consume exactly the compressed data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "generated.h"
#include "kestro.h"

namespace {

using kestro_test::Bytes;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes ascending(const std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i & 0xFF);
    return out;
}

Bytes compressed(const Bytes& input) {
    Bytes out(kestro_compress_bound(input.size()));
    size_t size = 0;
    EXPECT_EQ(kestro_compress(out.data(), out.size(), input.data(), input.size(), &size), KESTRO_OK);
    out.resize(size);
    return out;
}

// How a run is cut: the size of each call's input piece and output room.
struct Chunking {
    std::string name;
    std::function<std::size_t(std::size_t call)> in;
    std::function<std::size_t(std::size_t call)> out;
};

std::size_t prime(const std::size_t call) {
    static const std::size_t primes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 97, 251, 1021};
    return primes[call % std::size(primes)];
}

std::size_t randomSize(const std::size_t call, const unsigned salt) {
    std::mt19937 rng(static_cast<unsigned>(call) * 2654435761u + salt);
    const std::size_t r = rng();
    return r % 4 == 0 ? r % 8 : r % 5000;  // often tiny or empty, sometimes large
}

constexpr std::size_t LARGE = std::size_t{1} << 30;

std::vector<Chunking> chunkings() {
    return {
        {"1 in, 1 out", [](std::size_t) { return std::size_t{1}; }, [](std::size_t) { return std::size_t{1}; }},
        {"1 in, large out", [](std::size_t) { return std::size_t{1}; }, [](std::size_t) { return LARGE; }},
        {"large in, 1 out", [](std::size_t) { return LARGE; }, [](std::size_t) { return std::size_t{1}; }},
        {"primes", prime, [](std::size_t call) { return prime(call + 5); }},
        {"random", [](std::size_t c) { return randomSize(c, 1); }, [](std::size_t c) { return randomSize(c, 2); }},
        {"all at once", [](std::size_t) { return LARGE; }, [](std::size_t) { return LARGE; }},
        {"calls with 0 between",
         [](std::size_t call) { return call % 3 == 0 ? 0 : prime(call); },
         [](std::size_t call) { return call % 4 == 1 ? 0 : prime(call + 2) * 3; }},
        {"64 KiB pieces", [](std::size_t) { return std::size_t{1} << 16; }, [](std::size_t) { return std::size_t{1} << 16; }},
    };
}

struct Outcome {
    kestro_result result = KESTRO_MORE;
    Bytes bytes;
    std::size_t consumed = 0;  // of the whole source
    std::size_t calls = 0;
};

// Drives one object over src with the chunking until it returns anything
// but KESTRO_MORE, or until the calls stop making progress (a fault). Small
// pieces and rooms are heap blocks of exactly their size, so a read or write
// past them is an overflow the sanitizers see; large ones (where a copy per
// call would cost minutes) are the source itself and one reused buffer,
// checked through the counts. `last` is set on the piece that reaches the
// end of src.
Outcome drive(kestro_stream* s, const Bytes& src, const Chunking& chunking) {
    constexpr std::size_t EXACT = 4096;
    Outcome o;
    std::vector<unsigned char> big(std::size_t{1} << 20);
    std::size_t stalled = 0;
    for (std::size_t call = 0;; ++call) {
        const std::size_t inSize = std::min(chunking.in(call), src.size() - o.consumed);
        const std::size_t room = std::min(chunking.out(call), big.size());
        std::unique_ptr<unsigned char[]> piece;
        const unsigned char* in = src.data() + o.consumed;
        if (inSize > 0 && inSize <= EXACT) {
            piece.reset(new unsigned char[inSize]);
            std::memcpy(piece.get(), in, inSize);
            in = piece.get();
        }
        std::unique_ptr<unsigned char[]> exact;
        unsigned char* out = big.data();
        if (room > 0 && room <= EXACT) {
            exact.reset(new unsigned char[room]);
            out = exact.get();
        }
        const bool last = o.consumed + inSize == src.size();
        size_t produced = 99;
        size_t consumed = 99;
        o.result = kestro_stream_code(s, room ? out : nullptr, room, &produced, inSize ? in : nullptr, inSize, &consumed,
                                      last);
        ++o.calls;
        EXPECT_LE(produced, room);
        EXPECT_LE(consumed, inSize);
        o.bytes.insert(o.bytes.end(), out, out + std::min(produced, room));
        o.consumed += std::min(consumed, inSize);
        if (o.result != KESTRO_MORE) return o;
        if (room > 0 && (inSize > 0 || last)) {
            EXPECT_GT(produced + consumed, 0u) << "a call with room and input made no progress, call " << call;
            if (++stalled > 3) return o;
        }
        if (produced + consumed > 0) stalled = 0;
        if (call > 50'000'000) {
            ADD_FAILURE() << "the run does not end";
            return o;
        }
    }
}

Outcome encodeInPieces(const Bytes& input, const Chunking& chunking, const size_t n) {
    kestro_stream* s = nullptr;
    EXPECT_EQ(kestro_encoder_new(&s, n), KESTRO_OK);
    Outcome o = drive(s, input, chunking);
    kestro_stream_free(s);
    return o;
}

Outcome decodeInPieces(const Bytes& packed, const Chunking& chunking) {
    kestro_stream* s = nullptr;
    EXPECT_EQ(kestro_decoder_new(&s), KESTRO_OK);
    Outcome o = drive(s, packed, chunking);
    kestro_stream_free(s);
    return o;
}

struct Input {
    std::string name;
    Bytes bytes;
};

// The worked examples, the sizes around the rescale points and the runs'
// block ends, and a few MB of the data kinds that take the coder's and the
// decoder's different paths.
const std::vector<Input>& inputs() {
    static const std::vector<Input> all = [] {
        std::vector<Input> v = {
            {"empty", {}},
            {"one byte", {0x61}},
            {"abc", text("abc")},
            {"ten a", Bytes(10, 0x61)},
            {"hello world", text("hello world")},
            {"all byte values", ascending(256)},
            {"5000 a", Bytes(5000, 0x61)},
        };
        for (const std::size_t n : {std::size_t{4078}, std::size_t{4079}, std::size_t{4080}}) v.push_back({"a x " + std::to_string(n), Bytes(n, 0x61)});
        for (const std::size_t n : {std::size_t{10230}, std::size_t{10231}, std::size_t{10232}}) v.push_back({"ascending " + std::to_string(n), ascending(n)});
        v.push_back({"text 65537", kestro_test::textLike(65537, 1)});
        v.push_back({"text 1 MiB", kestro_test::textLike(1 << 20, 2)});
        v.push_back({"uniform 1 MiB", kestro_test::uniform(1 << 20, 3)});
        v.push_back({"runs 1 MiB", kestro_test::runsOf(1 << 20, 4)});
        return v;
    }();
    return all;
}

// Small inputs meet every chunking; the large ones skip the byte-at-a-time
// cuts of both sides at once, which add nothing the small ones do not show
// but minutes under an emulator.
bool worthIt(const Input& input, const Chunking& chunking) {
    return input.bytes.size() <= 70000 || chunking.name != "1 in, 1 out";
}

TEST(Incremental, AnyChunkingGivesTheBufferFunctionsBytes) {
    for (const Chunking& chunking : chunkings()) {
        for (const Input& input : inputs()) {
            if (!worthIt(input, chunking)) continue;
            SCOPED_TRACE(chunking.name + " / " + input.name);
            const Bytes packed = compressed(input.bytes);
            const Outcome e = encodeInPieces(input.bytes, chunking, input.bytes.size());
            ASSERT_EQ(e.result, KESTRO_OK) << kestro_result_string(e.result);
            EXPECT_EQ(e.consumed, input.bytes.size());
            ASSERT_EQ(e.bytes.size(), packed.size());
            EXPECT_TRUE(e.bytes == packed);

            const Outcome d = decodeInPieces(packed, chunking);
            ASSERT_EQ(d.result, KESTRO_OK) << kestro_result_string(d.result);
            EXPECT_EQ(d.consumed, packed.size()) << "the decoder must take exactly the compressed data";
            ASSERT_EQ(d.bytes.size(), input.bytes.size());
            EXPECT_TRUE(d.bytes == input.bytes);
        }
    }
}

// What follows the compressed data is left where it is: the next member of
// a concatenation starts exactly at the end of the consumed bytes, and so
// does trailing garbage.
TEST(Incremental, TheDecoderStopsExactlyAtTheEndOfTheData) {
    const Bytes first = compressed(kestro_test::textLike(30000, 5));
    const Bytes second = compressed(text("hello world"));
    const Bytes garbage = text("trailing garbage, not kestro data");
    const Bytes all = concat(concat(first, second), garbage);
    for (const Chunking& chunking : chunkings()) {
        SCOPED_TRACE(chunking.name);
        const Outcome a = decodeInPieces(all, chunking);
        ASSERT_EQ(a.result, KESTRO_OK);
        EXPECT_EQ(a.consumed, first.size());
        const Bytes rest(all.begin() + static_cast<long>(a.consumed), all.end());
        const Outcome b = decodeInPieces(rest, chunking);
        ASSERT_EQ(b.result, KESTRO_OK);
        EXPECT_EQ(b.consumed, second.size());
        EXPECT_EQ(b.bytes, text("hello world"));
    }
}

// Cut at every length and fed in pieces: too short for a header is
// refused; from four bytes on, the N bytes of kestro_decompress come out,
// with KESTRO_E_TRUNCATED until the data is whole.
TEST(Incremental, EveryCutGivesTheBufferFunctionsBytes) {
    for (const Bytes& input : {text("hello world"), Bytes(5000, 0x61), kestro_test::textLike(3000, 6)}) {
        const Bytes whole = compressed(input);
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
            kestro_result expectedResult = KESTRO_E_TOO_SHORT;
            Bytes expected(input.size());
            if (length >= 4) {
                size_t written = 0;
                expectedResult = kestro_decompress(expected.data(), expected.size(), cut.data(), cut.size(), &written);
            }
            for (const Chunking& chunking : chunkings()) {
                SCOPED_TRACE(chunking.name + ", cut to " + std::to_string(length) + " of " + std::to_string(whole.size()));
                const Outcome d = decodeInPieces(cut, chunking);
                EXPECT_EQ(d.result, expectedResult) << kestro_result_string(d.result);
                if (expectedResult == KESTRO_E_TRUNCATED || expectedResult == KESTRO_OK) {
                    EXPECT_TRUE(d.bytes == expected);
                    EXPECT_EQ(d.consumed, length);
                }
            }
        }
    }
}

// A length known only at the end: four zero bytes where the header goes,
// the real header from kestro_encoder_header, and with it patched in, the
// known-length encoder's bytes.
TEST(Incremental, UnknownLengthGivesTheSameBytesOnceTheHeaderIsPatched) {
    for (const Input& input : inputs()) {
        SCOPED_TRACE(input.name);
        const Bytes packed = compressed(input.bytes);
        kestro_stream* s = nullptr;
        ASSERT_EQ(kestro_encoder_new(&s, KESTRO_SIZE_UNKNOWN), KESTRO_OK);
        unsigned char header[4] = {1, 2, 3, 4};
        EXPECT_EQ(kestro_encoder_header(s, header), KESTRO_E_MISUSE) << "the run is not complete";
        Outcome o = drive(s, input.bytes, chunkings()[4]);
        ASSERT_EQ(o.result, KESTRO_OK);
        ASSERT_EQ(o.bytes.size(), packed.size());
        EXPECT_TRUE(std::all_of(o.bytes.begin(), o.bytes.begin() + 4, [](unsigned char b) { return b == 0; }));
        ASSERT_EQ(kestro_encoder_header(s, header), KESTRO_OK);
        std::copy(header, header + 4, o.bytes.begin());
        EXPECT_TRUE(o.bytes == packed);
        size_t n = 0;
        EXPECT_EQ(kestro_stream_size(s, &n), KESTRO_OK);
        EXPECT_EQ(n, input.bytes.size());
        kestro_stream_free(s);
    }
}

kestro_result codeAll(kestro_stream* s, const Bytes& src, Bytes& out, size_t& consumed, const int last,
                      const std::size_t room = 1000) {
    out.assign(room, 0);
    size_t produced = 0;
    const kestro_result r = kestro_stream_code(s, out.data(), out.size(), &produced, src.empty() ? nullptr : src.data(),
                                               src.size(), &consumed, last);
    out.resize(produced);
    return r;
}

TEST(Incremental, ErrorsAreFinal) {
    const Bytes hello = text("hello world");
    const Bytes packed = compressed(hello);
    struct Row {
        std::string name;
        bool encoder;
        size_t n;  // encoder's length
        Bytes src;
        int last;
        kestro_result result;
        size_t consumed;
    } const rows[] = {
        {"decoder: negative length", false, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0, KESTRO_E_BAD_HEADER, 4},
        {"decoder: three bytes, the last", false, 0, {0x0B, 0x00, 0x00}, 1, KESTRO_E_TOO_SHORT, 3},
        {"decoder: the data ends early", false, 0, Bytes(packed.begin(), packed.end() - 1), 1, KESTRO_E_TRUNCATED,
         packed.size() - 1},
        {"encoder: the input ends before n", true, 12, hello, 1, KESTRO_E_READ, 11},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kestro_stream* s = nullptr;
        ASSERT_EQ(row.encoder ? kestro_encoder_new(&s, row.n) : kestro_decoder_new(&s), KESTRO_OK);
        Bytes out;
        size_t consumed = 0;
        EXPECT_EQ(codeAll(s, row.src, out, consumed, row.last), row.result);
        EXPECT_EQ(consumed, row.consumed);
        // Kept: every later call says the same and does nothing.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(codeAll(s, packed, out, consumed, 1), row.result);
            EXPECT_EQ(consumed, 0u);
            EXPECT_TRUE(out.empty());
        }
        kestro_stream_free(s);
    }
}

TEST(Incremental, TheEncoderTakesNBytesAndNoMore) {
    const Bytes hello = text("hello world");
    kestro_stream* s = nullptr;
    ASSERT_EQ(kestro_encoder_new(&s, hello.size()), KESTRO_OK);
    Bytes out;
    size_t consumed = 0;
    // Without `last`: n bytes are enough to finish.
    EXPECT_EQ(codeAll(s, concat(hello, text(" and more")), out, consumed, 0), KESTRO_OK);
    EXPECT_EQ(consumed, hello.size());
    EXPECT_EQ(out, compressed(hello));
    EXPECT_EQ(codeAll(s, hello, out, consumed, 1), KESTRO_OK) << "a complete run stays complete";
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(out.empty());
    kestro_stream_free(s);

    EXPECT_EQ(kestro_encoder_new(&s, size_t{1} << 31), KESTRO_E_SRC_TOO_LARGE);
    EXPECT_EQ(s, nullptr);
}

TEST(Incremental, SizesComeOnceTheyAreKnown) {
    const Bytes packed = compressed(text("hello world"));
    kestro_stream* s = nullptr;
    ASSERT_EQ(kestro_decoder_new(&s), KESTRO_OK);
    size_t n = 77;
    EXPECT_EQ(kestro_stream_size(s, &n), KESTRO_MORE);
    Bytes out;
    size_t consumed = 0;
    EXPECT_EQ(codeAll(s, Bytes(packed.begin(), packed.begin() + 3), out, consumed, 0), KESTRO_MORE);
    EXPECT_EQ(kestro_stream_size(s, &n), KESTRO_MORE);
    EXPECT_EQ(codeAll(s, Bytes(packed.begin() + 3, packed.begin() + 4), out, consumed, 0), KESTRO_MORE);
    EXPECT_EQ(kestro_stream_size(s, &n), KESTRO_OK);
    EXPECT_EQ(n, 11u);
    kestro_stream_free(s);

    ASSERT_EQ(kestro_encoder_new(&s, KESTRO_SIZE_UNKNOWN), KESTRO_OK);
    EXPECT_EQ(codeAll(s, text("hello"), out, consumed, 0), KESTRO_MORE);
    EXPECT_EQ(kestro_stream_size(s, &n), KESTRO_OK);
    EXPECT_EQ(n, 5u) << "the count so far";
    kestro_stream_free(s);
    ASSERT_EQ(kestro_encoder_new(&s, 11), KESTRO_OK);
    EXPECT_EQ(kestro_stream_size(s, &n), KESTRO_OK);
    EXPECT_EQ(n, 11u);
    kestro_stream_free(s);
}

// Calls outside the contract change nothing: the run goes on afterwards as
// if they had not been made.
TEST(Incremental, MisuseChangesNothing) {
    const Bytes hello = text("hello world");
    const Bytes packed = compressed(hello);
    kestro_stream* dec = nullptr;
    kestro_stream* enc = nullptr;
    ASSERT_EQ(kestro_decoder_new(&dec), KESTRO_OK);
    ASSERT_EQ(kestro_encoder_new(&enc, hello.size()), KESTRO_OK);
    unsigned char buffer[64] = {};
    size_t produced = 77;
    size_t consumed = 77;
    for (kestro_stream* s : {dec, enc}) {
        EXPECT_EQ(kestro_stream_code(s, buffer, sizeof buffer, nullptr, packed.data(), packed.size(), &consumed, 1),
                  KESTRO_E_MISUSE);
        EXPECT_EQ(kestro_stream_code(s, buffer, sizeof buffer, &produced, packed.data(), packed.size(), nullptr, 1),
                  KESTRO_E_MISUSE);
        EXPECT_EQ(kestro_stream_code(s, nullptr, 10, &produced, packed.data(), packed.size(), &consumed, 1),
                  KESTRO_E_MISUSE);
        EXPECT_EQ(kestro_stream_code(s, buffer, sizeof buffer, &produced, nullptr, 5, &consumed, 1), KESTRO_E_MISUSE);
        EXPECT_EQ(kestro_stream_code(s, buffer, sizeof buffer, &produced, buffer + 10, 5, &consumed, 1),
                  KESTRO_E_MISUSE);
    }
    EXPECT_EQ(produced, 77u);
    EXPECT_EQ(consumed, 77u);
    unsigned char header[4] = {9, 9, 9, 9};
    EXPECT_EQ(kestro_encoder_header(dec, header), KESTRO_E_MISUSE);
    EXPECT_EQ(kestro_encoder_header(enc, header), KESTRO_E_MISUSE);
    EXPECT_EQ(kestro_encoder_header(nullptr, header), KESTRO_E_MISUSE);
    EXPECT_EQ(header[0], 9);
    EXPECT_EQ(kestro_stream_code(nullptr, buffer, sizeof buffer, &produced, hello.data(), hello.size(), &consumed, 1),
              KESTRO_E_MISUSE);
    size_t n = 0;
    EXPECT_EQ(kestro_stream_size(nullptr, &n), KESTRO_E_MISUSE);
    EXPECT_EQ(kestro_encoder_new(nullptr, 10), KESTRO_E_MISUSE);
    EXPECT_EQ(kestro_decoder_new(nullptr), KESTRO_E_MISUSE);

    Bytes out;
    EXPECT_EQ(codeAll(dec, packed, out, consumed, 1), KESTRO_OK);
    EXPECT_EQ(out, hello);
    EXPECT_EQ(codeAll(enc, hello, out, consumed, 1), KESTRO_OK);
    EXPECT_EQ(out, packed);
    EXPECT_EQ(kestro_encoder_header(enc, header), KESTRO_OK);
    EXPECT_TRUE(std::equal(header, header + 4, packed.begin()));
    kestro_stream_free(dec);
    kestro_stream_free(enc);
    kestro_stream_free(nullptr);
}

// A call that can do nothing (no room, and no input or none needed) says
// KESTRO_MORE with both counts 0.
TEST(Incremental, ACallThatCanDoNothingSaysMore) {
    const Bytes packed = compressed(text("hello world"));
    kestro_stream* s = nullptr;
    ASSERT_EQ(kestro_decoder_new(&s), KESTRO_OK);
    size_t produced = 77;
    size_t consumed = 77;
    EXPECT_EQ(kestro_stream_code(s, nullptr, 0, &produced, nullptr, 0, &consumed, 0), KESTRO_MORE);
    EXPECT_EQ(produced + consumed, 0u);
    // The header and the coder's first bytes need no room; the first byte does.
    EXPECT_EQ(kestro_stream_code(s, nullptr, 0, &produced, packed.data(), packed.size(), &consumed, 1), KESTRO_MORE);
    EXPECT_EQ(consumed, 8u);
    EXPECT_EQ(kestro_stream_code(s, nullptr, 0, &produced, packed.data() + 8, packed.size() - 8, &consumed, 1),
              KESTRO_MORE);
    EXPECT_EQ(produced + consumed, 0u);
    kestro_stream_free(s);
}

// Objects are independent: threads each run their own, side by side (also
// under ThreadSanitizer).
TEST(Threads, IncrementalObjectsRunSideBySide) {
    constexpr int THREADS = 6;
    std::vector<Bytes> input(THREADS);
    std::vector<Bytes> packed(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        input[static_cast<std::size_t>(t)] = kestro_test::textLike(50000 + 977u * static_cast<unsigned>(t), static_cast<unsigned>(t));
        packed[static_cast<std::size_t>(t)] = compressed(input[static_cast<std::size_t>(t)]);
    }
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            const auto i = static_cast<std::size_t>(t);
            const Chunking chunking = chunkings()[4];
            const Outcome e = encodeInPieces(input[i], chunking, input[i].size());
            if (e.result != KESTRO_OK || e.bytes != packed[i]) ++failures[i];
            const Outcome d = decodeInPieces(packed[i], chunking);
            if (d.result != KESTRO_OK || d.bytes != input[i]) ++failures[i];
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
