// SPDX-License-Identifier: MIT
// The runs against the plain definition of the format: a model kept as 256
// counts summed the long way, a hardware division per byte and one byte out
// per shift. The runs code in blocks, keep the model a byte ahead of the
// coder, walk the tree from tables, divide by reciprocals and pick a decoder
// walk per rescale; none of that may change a single byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "generated.h"
#include "stream_support.h"

namespace {

using kestro_test::Bytes;
using kestro_test::compressInMemory;
using kestro_test::decompressInMemory;
using kestro_test::runsOf;
using kestro_test::textLike;
using kestro_test::uniform;

Bytes referenceEncode(const Bytes& input) {
    const auto n = static_cast<std::uint32_t>(input.size());
    Bytes out = {static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>((n >> 8) & 0xFF),
                 static_cast<unsigned char>((n >> 16) & 0xFF), static_cast<unsigned char>(n >> 24)};
    std::uint32_t freq[256];
    for (std::uint32_t& f : freq) f = 1;
    std::uint32_t total = 257;
    std::uint32_t low = 0;
    std::uint32_t range = 0xFFFFFFFFu;
    for (const unsigned char c : input) {
        std::uint32_t cum = 0;
        for (unsigned v = 0; v < c; ++v) cum += freq[v];
        const std::uint32_t r = range / total;
        low += r * cum;
        range = r * freq[c];
        for (;;) {
            if ((low ^ (low + range)) >= (1u << 24)) {
                if (range >= (1u << 16)) break;
                range = (0u - low) & 0xFFFFu;
            }
            out.push_back(static_cast<unsigned char>(low >> 24));
            low <<= 8;
            range <<= 8;
        }
        freq[c] += 16;
        total += 16;
        if (total > 65519) {
            total = 1;
            for (std::uint32_t& f : freq) {
                f = f > 1 ? f / 2 : 1;
                total += f;
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<unsigned char>(low >> 24));
        low <<= 8;
    }
    return out;
}

struct RunCase {
    const char* name;
    Bytes input;
};

std::vector<RunCase> runCases() {
    // The runs work in blocks of 65536 bytes: sizes on either side of one
    // and two block ends, and inputs that end in the middle of a block.
    return {
        {"empty", {}},
        {"one byte", {0x61}},
        {"two bytes", {0x00, 0xFF}},
        {"text 65535", textLike(65535, 1)},
        {"text 65536", textLike(65536, 2)},
        {"text 65537", textLike(65537, 3)},
        {"text 300001", textLike(300001, 4)},
        {"uniform 131072", uniform(131072, 5)},
        {"uniform 131073", uniform(131073, 6)},
        {"runs 250000", runsOf(250000, 7)},
    };
}

TEST(Runs, CompressedBytesMatchThePlainDefinition) {
    for (const RunCase& c : runCases()) {
        SCOPED_TRACE(c.name);
        Bytes packed;
        ASSERT_EQ(compressInMemory(c.input, static_cast<std::int32_t>(c.input.size()), packed), RunResult::ok);
        const Bytes expected = referenceEncode(c.input);
        ASSERT_EQ(packed.size(), expected.size());
        EXPECT_TRUE(packed == expected);
        Bytes restored;
        EXPECT_EQ(decompressInMemory(packed, restored), RunResult::ok);
        EXPECT_TRUE(restored == c.input);
    }
}

// The input gives fewer bytes than the caller counted on: at its first byte,
// mid-block and exactly at a block end, the run stops and says so.
TEST(Runs, InputEndingEarlyIsReported) {
    for (const std::size_t available : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{70000}}) {
        SCOPED_TRACE(available);
        Bytes packed;
        const Bytes input = textLike(available, 8);
        EXPECT_EQ(compressInMemory(input, static_cast<std::int32_t>(available + 1), packed), RunResult::inputEnded);
    }
}

// A read that fails while decoding ends the run at the next block: not
// after all N bytes of a long header (2^31 - 1 here, minutes and 2 GiB of
// output), and not as if the data had merely ended.
TEST(Runs, ReadErrorWhileDecodingStopsWithinABlock) {
    if (!kestro_test::HAVE_FAULTY_STREAMS) GTEST_SKIP() << kestro_test::NO_FAULTY_STREAMS;
    Bytes packed = {0xFF, 0xFF, 0xFF, 0x7F};
    for (const unsigned char b : uniform(100, 9)) packed.push_back(b);
    std::FILE* in = kestro_test::failingAfter(packed);
    std::FILE* out = kestro_test::temporaryStream();
    std::int32_t n = 0;
    ASSERT_EQ(readHeader(in, n), HeaderResult::ok);
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    EXPECT_EQ(decompressFile(in, out, coder, model, n), RunResult::readFailed);
    EXPECT_LE(kestro_test::sizeOf(out), 1 << 16);
    std::fclose(out);
    std::fclose(in);
}

}  // namespace

// The decoder's three walks, each kept for a whole run and against the
// others: the same bytes, the same end, on every kind of input, complete
// and cut short. In a run the choice between them follows the clock, so
// only here is each sure to be taken.
TEST(Runs, EveryWalkDecodesTheSameBytes) {
    std::vector<RunCase> cases = runCases();
    cases.push_back({"skewed 200000", kestro_test::skewed(200000, 10)});
    for (const RunCase& c : cases) {
        Bytes packed;
        ASSERT_EQ(compressInMemory(c.input, static_cast<std::int32_t>(c.input.size()), packed), RunResult::ok);
        for (const std::size_t cut : {packed.size(), packed.size() - 1, packed.size() / 2}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(cut) + " bytes");
            if (cut < 4) continue;
            const auto n = static_cast<std::int32_t>(c.input.size());
            Bytes first;
            bool firstPastEnd = false;
            for (const Walk walk : {Walk::branchFree, Walk::branching, Walk::branchingPeeking}) {
                MemorySource source = memorySource(packed.data() + 4, cut - 4);
                Bytes out(c.input.size() + 1);
                RoomySink sink{out.data()};
                RangeCoder<MemorySource*> coder{};
                FreqTree model{};
                initialise(model);
                beginDecode(coder, &source);
                WalkChoice choice;
                choice.walk = walk;
                choice.fixed = true;
                if (n > 0) decodePiece(sink, coder, model, n, choice);
                out.resize(static_cast<std::size_t>(sink.next - out.data()));
                if (walk == Walk::branchFree) {
                    first = out;
                    firstPastEnd = source.pastEnd;
                    if (cut == packed.size()) {
                        EXPECT_TRUE(out == c.input);
                        EXPECT_FALSE(source.pastEnd);
                        EXPECT_EQ(source.next, source.end) << "the decoder reads exactly the bytes the encoder wrote";
                    }
                } else {
                    EXPECT_TRUE(out == first) << "walk " << static_cast<int>(walk);
                    EXPECT_EQ(source.pastEnd, firstPastEnd) << "walk " << static_cast<int>(walk);
                }
            }
        }
    }
}
