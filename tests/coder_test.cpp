// SPDX-License-Identifier: MIT
// The range coder's worked steps, checked on its state and on the bytes it
// moves through a real stdio stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "codegen.h"
#include "freq_tree.h"
#include "stream_support.h"

namespace {

using kestro_test::Bytes;
using kestro_test::readAll;
using kestro_test::streamWith;

struct EncodeStep {
    std::uint32_t cumFreq, freq, totFreq;
    std::uint32_t low, range;  // after normalisation
    Bytes shifted;             // bytes written by this step
};

TEST(RangeCoder, EncodeStepsNarrowAndShiftAsWorkedOut) {
    const EncodeStep steps[] = {
        // r = 16711935: no byte settles yet.
        {97, 1, 257, 0x609F609Fu, 0x00FF00FFu, {}},
        // r = 61215: low 0x6109DC6D and range 0xEF1F share their top byte, 0x61.
        {114, 1, 273, 0x09DC6D00u, 0x00EF1F00u, {0x61}},
    };
    std::FILE* out = kestro_test::temporaryStream();
    RangeCoder coder{};
    beginEncode(coder, out);
    std::size_t written = 0;
    for (const EncodeStep& s : steps) {
        encodeInterval(coder, s.cumFreq, s.freq, s.totFreq);
        EXPECT_EQ(coder.low, s.low);
        EXPECT_EQ(coder.range, s.range);
        const Bytes all = readAll(out);
        std::fseek(out, 0, SEEK_END);
        EXPECT_EQ(Bytes(all.begin() + static_cast<long>(written), all.end()), s.shifted);
        written = all.size();
    }
    std::fclose(out);
}

TEST(RangeCoder, FlushWritesLowMostSignificantFirst) {
    struct Case {
        std::vector<EncodeStep> before;
        Bytes expected;
    };
    const Case cases[] = {
        {{}, {0x00, 0x00, 0x00, 0x00}},  // nothing coded
        {{{97, 1, 257, 0, 0, {}}}, {0x60, 0x9F, 0x60, 0x9F}},
    };
    for (const Case& c : cases) {
        std::FILE* out = kestro_test::temporaryStream();
        RangeCoder coder{};
        beginEncode(coder, out);
        for (const EncodeStep& s : c.before) encodeInterval(coder, s.cumFreq, s.freq, s.totFreq);
        flushEncoder(coder);
        EXPECT_EQ(readAll(out), c.expected);
        std::fclose(out);
    }
}

// The cut: at the fourth of ten bytes 0x61 the interval straddles a top-byte
// boundary (low 0x60FFE2D3, range 0x4A75) while narrower than BOT, so range
// becomes (-low) mod 2^16 = 0x1D2D and 0x60 is shifted out.
TEST(RangeCoder, NarrowStraddlingIntervalIsCutToTheBoundary) {
    std::FILE* out = kestro_test::temporaryStream();
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    beginEncode(coder, out);
    for (int i = 0; i < 3; ++i) encodeSymbol(model, coder, 0x61);
    EXPECT_EQ(readAll(out), Bytes{});
    std::fseek(out, 0, SEEK_END);
    encodeSymbol(model, coder, 0x61);
    EXPECT_EQ(coder.low, 0xFFE2D300u);
    EXPECT_EQ(coder.range, 0x001D2D00u);
    EXPECT_EQ(readAll(out), Bytes{0x60});
    std::fclose(out);
}

TEST(RangeCoder, DecodeMirrorsTheEncoderAndReadsNoFurther) {
    std::FILE* in = streamWith({0x60, 0x9F, 0x60, 0x9F});
    RangeCoder coder{};
    beginDecode(coder, in);
    EXPECT_EQ(coder.code, 0x609F609Fu);
    EXPECT_EQ(decodeTarget(coder, 257), 97u);
    EXPECT_EQ(coder.range, 16711935u);
    removeInterval(coder, 97, 1, 257);
    EXPECT_EQ(coder.low, 0x609F609Fu);
    EXPECT_EQ(coder.range, 0x00FF00FFu);
    EXPECT_EQ(std::ftell(in), 4);
    EXPECT_FALSE(std::feof(in));
    std::fclose(in);
}

TEST(RangeCoder, ReadingPastTheEndSetsEveryBitOfCode) {
    for (const Bytes& stored : {Bytes{}, Bytes{0xAB}, Bytes{0xAB, 0xCD, 0xEF}}) {
        std::FILE* in = streamWith(stored);
        RangeCoder coder{};
        beginDecode(coder, in);
        EXPECT_EQ(coder.code, 0xFFFFFFFFu);
        FreqTree model{};
        initialise(model);
        for (int i = 0; i < 1000; ++i) {
            decodeSymbol(model, coder);
            ASSERT_EQ(coder.code, 0xFFFFFFFFu);
        }
        EXPECT_TRUE(std::feof(in));
        std::fclose(in);
    }
}

// The reciprocal must give the division's quotient for every total the
// model can hold, at the dividends where a floor is easiest to get wrong:
// just below and at each multiple near the top of the range, and the
// extremes. Both forms of the multiply are checked.
TEST(RangeCoder, ReciprocalDividesExactlyByEveryTotal) {
    for (std::uint32_t d = 256; d <= BOT; ++d) {
        const std::uint64_t m = reciprocalOf(d);
        const std::uint32_t top = 0xFFFFFFFFu / d;  // the largest quotient
        const std::uint32_t dividends[] = {0,           1,           d - 1,       d,          d + 1,
                                           top * d - 1, top * d,     top * d + d - 1, 0x7FFFFFFFu, 0x80000000u,
                                           0xFFFFFF00u, 0xFFFFFFFEu, 0xFFFFFFFFu, (top / 2) * d - 1, (top / 2) * d};
        for (const std::uint32_t n : dividends) {
            const std::uint32_t q = n / d;
            if (divideByReciprocal(n, m) != q || divideByReciprocalInHalves(n, m) != q) {
                ADD_FAILURE() << n << " / " << d << " = " << q << ", reciprocal gives "
                              << divideByReciprocal(n, m) << " and " << divideByReciprocalInHalves(n, m);
                return;
            }
        }
    }
}

// The decoder's target through the reciprocal: same range, same target, for
// states across the whole 32-bit range.
TEST(RangeCoder, TargetByReciprocalMatchesTheDivision) {
    struct State {
        std::uint32_t low, code, range, totFreq;
    };
    const State states[] = {
        {0, 0, 0xFFFFFFFFu, 257},          {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 257},
        {0x12345678u, 0x9ABCDEF0u, 0x90000000u, 65519}, {0xFFFF0000u, 0xFFFFFFFFu, 0x10000u, 65519},
        {0x80000000u, 0x80001234u, 0x01000000u, 4097},  {5, 4, 0x00FFFFFFu, 300},
    };
    for (const State& s : states) {
        RangeCoder plain{s.low, s.code, s.range, nullptr};
        RangeCoder fast = plain;
        const std::uint32_t expected = decodeTarget(plain, s.totFreq);
        EXPECT_EQ(decodeTargetBy(fast, reciprocalOf(s.totFreq)), expected);
        EXPECT_EQ(fast.range, plain.range);
    }
}

// The normalisation's first step taken by masks where the next byte is at
// hand, against the loop: the same state and the same bytes taken, for
// intervals that settle, that must be cut, that need no shift, and sources
// that end before, at and after the bytes needed.
TEST(RangeCoder, PeekingNormalisationMatchesTheLoop) {
    std::mt19937 engine(11);
    const auto rng = [&engine] { return static_cast<std::uint32_t>(engine()); };
    const Bytes bytes = {0x12, 0xFE, 0x00, 0x80, 0x7F};
    int shifted = 0, cut = 0, none = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t totFreq = 257 + rng() % 65263;
        const std::uint32_t freq = 1 + rng() % (totFreq / 2);
        const std::uint32_t cumFreq = rng() % (totFreq - freq);
        // Widths spread over every power of two from BOT to the full
        // width: the narrow ones, after the division, are cut.
        const std::uint32_t range = ((1u << 16) << (rng() % 16)) | (rng() & 0xFFFFu);
        const std::uint32_t r = range / totFreq;
        // A third just below a top-byte boundary, where narrow intervals
        // straddle it and are cut.
        const std::uint32_t low = i % 3 == 0 ? (rng() & 0xFF000000u) - 1 - rng() % 0x10000u : rng();
        const std::size_t available = rng() % (bytes.size() + 1);
        MemorySource a = memorySource(bytes.data(), available);
        MemorySource b = a;
        RangeCoder<MemorySource*> loop{low, rng(), r, &a};
        RangeCoder<MemorySource*> peeking{loop.low, loop.code, r, &b};
        removeInterval(loop, cumFreq, freq, totFreq);
        removeIntervalPeeking(peeking, cumFreq, freq, totFreq);
        ASSERT_EQ(peeking.low, loop.low);
        ASSERT_EQ(peeking.code, loop.code);
        ASSERT_EQ(peeking.range, loop.range);
        ASSERT_EQ(b.next, a.next);
        ASSERT_EQ(b.pastEnd, a.pastEnd);
        const std::uint32_t l = low + r * cumFreq, w = r * freq;
        if ((l ^ (l + w)) < TOP) ++shifted;
        else if (w < BOT) ++cut;
        else ++none;
    }
    // Every kind of first step was met.
    EXPECT_GT(shifted, 1000);
    EXPECT_GT(cut, 1000);
    EXPECT_GT(none, 1000);
}

// The checks must fire in every build type, this one included, with the
// standard report of the failed expression.
TEST(RangeCoderDeathTest, ChecksStopOnAnImpossibleInterval) {
    struct Case {
        std::uint32_t cumFreq, freq, totFreq;
        const char* report;
    };
    const Case cases[] = {
        {100, 1, 101, "cumFreq\\+freq<totFreq"},
        {5, 0, 257, "freq"},
        {0, 1, BOT + 1, "totFreq<=BOT"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                RangeCoder coder{};
                beginEncode(coder, kestro_test::temporaryStream());
                encodeInterval(coder, c.cumFreq, c.freq, c.totFreq);
            },
            kestro_test::assertionReport(c.report));
        EXPECT_DEATH(
            {
                RangeCoder coder{};
                beginDecode(coder, streamWith({1, 2, 3, 4}));
                decodeTarget(coder, c.totFreq);
                removeInterval(coder, c.cumFreq, c.freq, c.totFreq);
            },
            kestro_test::assertionReport(c.report));
    }
}

}  // namespace
