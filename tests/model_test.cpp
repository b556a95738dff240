// SPDX-License-Identifier: MIT
// The frequency tree's worked steps and its invariants.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "freq_tree.h"
#include "model_check.h"

namespace {

FreqTree fresh() {
    FreqTree model{};
    initialise(model);
    return model;
}

void expectInvariants(const FreqTree& model) {
    const char* broken = modelInvariantBroken(model);
    ASSERT_EQ(broken, nullptr) << broken;
}

TEST(FreqTree, InitialiseGivesEqualCountsAndAFullTree) {
    const FreqTree model = fresh();
    EXPECT_EQ(model.totFreq, 257u);
    for (const std::uint32_t f : model.symFreq) EXPECT_EQ(f, 1u);
    for (int k = 0; k < 7; ++k)
        for (int j = 0; j < (1 << k); ++j)
            EXPECT_EQ(model.leftCount[(1 << k) - 1 + j], 1u << (7 - k));
}

TEST(FreqTree, LookupGivesTheIntervalBeforeCounting) {
    struct Step {
        int c;
        std::uint32_t totFreq, cumFreq, freq;
    };
    const Step steps[] = {
        {0x61, 257, 97, 1},
        {0x62, 273, 114, 1},  // 97 + the 17 now held by 0x61
        {0x61, 289, 97, 17},
        {0x00, 305, 0, 1},
        {0xFF, 321, 17 + 33 + 17 + 252, 1},  // 0x00, 0x61, 0x62 and the rest
    };
    FreqTree model = fresh();
    for (const Step& s : steps) {
        EXPECT_EQ(model.totFreq, s.totFreq);
        const Interval in = lookupForEncode(model, s.c);
        EXPECT_EQ(in.cumFreq, s.cumFreq) << "byte " << s.c;
        EXPECT_EQ(in.freq, s.freq) << "byte " << s.c;
        countSymbol(model);
        expectInvariants(model);
    }
}

TEST(FreqTree, EdgeBytesTouchAllOrNoneOfTheirNodes) {
    FreqTree model = fresh();
    const Interval zero = lookupForEncode(model, 0);
    EXPECT_EQ(zero.cumFreq, 0u);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(model.leftCount[(1 << k) - 1], (1u << (7 - k)) + 16);

    model = fresh();
    const FreqTree before = model;
    const Interval top = lookupForEncode(model, 255);
    EXPECT_EQ(top.cumFreq, 255u);
    EXPECT_EQ(std::memcmp(model.leftCount, before.leftCount, sizeof model.leftCount), 0);
    EXPECT_EQ(model.symFreq[255], 17u);
}

TEST(FreqTree, SearchFindsTheByteWhoseIntervalHoldsTheTarget) {
    struct Case {
        std::uint32_t target;
        int c;
        std::uint32_t cumFreq, freq;
    };
    const Case cases[] = {
        {0, 0, 0, 1},
        {97, 0x61, 97, 1},
        {255, 255, 255, 1},
        // Only damaged data gives targets at or past the sum of all counts:
        // they go right at every level and stay inside the tree.
        {256, 255, 255, 1},
        {257, 255, 255, 1},
        {100000, 255, 255, 1},
        {0xFFFFFFFFu, 255, 255, 1},
    };
    for (const Case& c : cases) {
        FreqTree model = fresh();
        const Decoded d = searchForDecode(model, c.target);
        EXPECT_EQ(d.symbol, c.c) << "target " << c.target;
        EXPECT_EQ(d.cumFreq, c.cumFreq) << "target " << c.target;
        EXPECT_EQ(d.freq, c.freq) << "target " << c.target;
    }
}

TEST(FreqTree, RescaleHalvesAndKeepsEveryCountAtLeastOne) {
    struct Case {
        std::uint32_t before, after;
    };
    const Case cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {65265, 32632}};
    FreqTree model = fresh();
    for (std::size_t i = 0; i < std::size(cases); ++i) model.symFreq[i * 40] = cases[i].before;
    rescale(model);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(model.symFreq[i * 40], cases[i].after) << "from " << cases[i].before;
    expectInvariants(model);
}

TEST(FreqTree, FirstRescaleComesWithThe4079thByte) {
    FreqTree model = fresh();
    for (int i = 0; i < 4078; ++i) {
        lookupForEncode(model, 0x61);
        countSymbol(model);
    }
    EXPECT_EQ(model.totFreq, 65505u);
    EXPECT_EQ(model.symFreq[0x61], 1u + 4078u * 16u);

    lookupForEncode(model, 0x61);
    countSymbol(model);  // 65521 > 65519
    EXPECT_EQ(model.symFreq[0x61], 32632u);
    for (int c = 0; c < 256; ++c) {
        if (c != 0x61) {
            EXPECT_EQ(model.symFreq[c], 1u) << "byte " << c;
        }
    }
    EXPECT_EQ(model.leftCount[0], 32759u);
    EXPECT_EQ(model.totFreq, 32888u);
    expectInvariants(model);
}

// The decoder's search must make the same updates as the encoder's lookup,
// for every target inside the byte's interval, across rescales.
TEST(FreqTree, SearchAndLookupKeepTwoModelsIdentical) {
    std::mt19937 rng(7);
    std::geometric_distribution<int> skewed(0.05);
    FreqTree encoder = fresh();
    FreqTree decoder = fresh();
    for (int i = 0; i < 40000; ++i) {
        const int c = (i % 3 == 0) ? static_cast<int>(rng() & 0xFF) : skewed(rng) & 0xFF;
        const std::uint32_t totFreq = encoder.totFreq;
        const Interval in = lookupForEncode(encoder, c);
        ASSERT_LT(in.cumFreq + in.freq, totFreq);
        const std::uint32_t target = in.cumFreq + static_cast<std::uint32_t>(rng() % in.freq);
        const Decoded d = searchForDecode(decoder, target);
        ASSERT_EQ(d.symbol, c);
        ASSERT_EQ(d.cumFreq, in.cumFreq);
        ASSERT_EQ(d.freq, in.freq);
        countSymbol(encoder);
        countSymbol(decoder);
        ASSERT_EQ(std::memcmp(&encoder, &decoder, sizeof encoder), 0) << "after byte " << i;
        if (i % 997 == 0) expectInvariants(encoder);
    }
    expectInvariants(encoder);
}

// The decoder's two walks must agree on the byte, its interval and every
// count they change, for every target a model can meet, damaged ones too.
TEST(FreqTree, BranchFreeSearchMatchesTheBranchingOne) {
    std::mt19937 rng(11);
    std::geometric_distribution<int> skewed(0.1);
    FreqTree model = fresh();
    for (int step = 0; step < 12; ++step) {
        // Move the model somewhere new: uniform, skewed and single-byte runs,
        // across rescales.
        for (int i = 0; i < 3000; ++i) {
            const int c = step % 3 == 0 ? static_cast<int>(rng() & 0xFF) : step % 3 == 1 ? skewed(rng) & 0xFF : 0xE1;
            lookupForEncode(model, c);
            countSymbol(model);
        }
        const std::uint32_t targets[] = {model.totFreq - 1, model.totFreq, 0xFFFFFFFFu};
        for (std::uint32_t target = 0; target < model.totFreq + 3; ++target) {
            const std::uint32_t t = target < model.totFreq ? target : targets[target - model.totFreq];
            FreqTree branching = model;
            FreqTree branchFree = model;
            const Decoded a = searchForDecode(branching, t);
            const Decoded b = searchForDecodeBranchFree(branchFree, t);
            ASSERT_EQ(a.symbol, b.symbol) << "target " << t;
            ASSERT_EQ(a.cumFreq, b.cumFreq) << "target " << t;
            ASSERT_EQ(a.freq, b.freq) << "target " << t;
            ASSERT_EQ(std::memcmp(&branching, &branchFree, sizeof model), 0) << "target " << t;
        }
    }
}

// Which walk the decoder picks changes its speed, never its output; the
// estimate must still tell a uniform model from a skewed one.
TEST(FreqTree, WalkChoiceFollowsHowSkewedTheModelIs) {
    FreqTree uniform = fresh();
    EXPECT_FALSE(walkIsPredictable(uniform));
    FreqTree skewed = fresh();
    for (int i = 0; i < 5000; ++i) {
        lookupForEncode(skewed, i % 10 == 0 ? 0x20 : 0x65);
        countSymbol(skewed);
    }
    EXPECT_TRUE(walkIsPredictable(skewed));
}

}  // namespace
