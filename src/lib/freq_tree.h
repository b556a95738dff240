// SPDX-License-Identifier: MIT
// The adaptive order-0 model: one frequency per byte value, with cumulative
// counts kept in a binary tree over the byte's eight bits so that either
// direction costs eight steps per byte instead of a scan over 256 values.
//
// Tree geometry: level k (0..6) has 2^k nodes stored from index 2^k - 1 on
// (heap order). Byte c meets node 2^k - 1 + (c >> (8 - k)) at level k and goes
// right there when bit 7 - k of c is set. A node holds the sum of symFreq over
// the byte values below it that go left. The bottom split, on bit 0, has no
// node of its own: for the pair 2m, 2m + 1 the left count is symFreq[2m].
//
// Invariants between bytes: every leftCount equals the sum it stands for,
// totFreq = 1 + sum(symFreq), totFreq <= RESCALE_LIMIT (< BOT), symFreq >= 1.
#pragma once

#include <array>
#include <cstdint>

#include "codegen.h"

struct FreqTree {
    std::uint32_t leftCount[127];
    std::uint32_t symFreq[256];
    std::uint32_t totFreq;
};

// Large enough to adapt quickly, small enough that 4,000 bytes of one value
// fit between rescales.
inline constexpr std::uint32_t FREQ_INC = 16;
// The largest total that, after one more increment, still stays below BOT
// (65519 + 16 = 65535 < 65536); the model is halved once the total passes it.
inline constexpr std::uint32_t RESCALE_LIMIT = 65519;
static_assert(RESCALE_LIMIT + FREQ_INC < BOT);

struct Interval {
    std::uint32_t cumFreq;
    std::uint32_t freq;
};

struct Decoded {
    int symbol;
    std::uint32_t cumFreq;
    std::uint32_t freq;
};

void initialise(FreqTree& model);
void rescale(FreqTree& model);

// Emits nothing; it only pins a value at this point of the code. Without it
// the compiler defers the encoder walk's additions to the end and spills the
// seven loaded counts to the stack to do so, which costs about a tenth of the
// encoder's speed, and sinks the decoder's reciprocal below the walk, where a
// mispredicted turn throws it away.
template <typename T>
inline void keepInRegister(T& value) {
#if defined(__GNUC__)
    __asm__("" : "+r"(value));
#else
    (void)value;
#endif
}

// A byte's path through the tree, as data: the encoder knows the byte before
// it walks, so every node on the path and every turn is fixed by the byte
// alone. Reading them from a table costs one load each, where computing them
// from the byte's bits costs four or five instructions per level, and the
// encoder is bound by how many instructions it issues, not by latency.
// One cache line per byte, so that finding a byte's path is a single shift.
struct alignas(64) EncodePath {
    std::uint32_t rightMask[8];  // all ones where the byte turns right
    std::uint8_t leftInc[7];     // FREQ_INC where it turns left, else 0
    std::uint8_t node[7];        // heap index at levels 0-6
    std::uint8_t evenByte;       // whose symFreq is the bottom pair's left count
};
static_assert(sizeof(EncodePath) == 64);

constexpr std::array<EncodePath, 256> makeEncodePaths() {
    std::array<EncodePath, 256> paths{};
    for (std::uint32_t u = 0; u < 256; ++u) {
        EncodePath& p = paths[u];
        for (std::uint32_t k = 0; k < 8; ++k) {
            const bool right = ((u >> (7 - k)) & 1u) != 0;
            p.rightMask[k] = right ? 0xFFFFFFFFu : 0u;
            if (k < 7) {
                p.leftInc[k] = right ? 0 : static_cast<std::uint8_t>(FREQ_INC);
                p.node[k] = static_cast<std::uint8_t>((1u << k) - 1 + (u >> (8 - k)));
            }
        }
        p.evenByte = static_cast<std::uint8_t>(u & ~1u);
    }
    return paths;
}

#if defined(__wasm__)
// In WebAssembly the table is built when the module starts (a reactor runs
// its constructors then) instead of being shipped in it: it is half of the
// module, which every page that uses it downloads.
extern std::array<EncodePath, 256> ENCODE_PATHS;
#else
inline constexpr std::array<EncodePath, 256> ENCODE_PATHS = makeEncodePaths();
#endif

// The per-byte steps are inline: they run once per byte, and the driver's
// loops lose most of their speed to calls across modules.
inline Interval lookupForEncode(FreqTree& model, const int c) {
    assert(c >= 0 && c <= 255);
    const auto u = static_cast<std::uint32_t>(c);
    const EncodePath& path = ENCODE_PATHS[u];
    // Branch-free: the path is the byte's bits, which a predictor cannot
    // guess on anything but very skewed data. A node either feeds cumFreq
    // (going right) or is counted (going left), never both.
    std::uint32_t cumFreq = 0;
    for (std::uint32_t k = 0; k < 7; ++k) {
        std::uint32_t& count = model.leftCount[path.node[k]];
        // The count after the step: a right turn adds nothing to it, so
        // where the mask lets it through it is also the count before.
        const std::uint32_t v = count + path.leftInc[k];
        count = v;
        cumFreq += v & path.rightMask[k];
        keepInRegister(cumFreq);
    }
    // The bottom pair's left count is symFreq of the even byte.
    cumFreq += model.symFreq[path.evenByte] & path.rightMask[7];
    const std::uint32_t freq = model.symFreq[u];
    model.symFreq[u] += FREQ_INC;
    return {cumFreq, freq};
}

inline Decoded searchForDecode(FreqTree& model, const std::uint32_t target) {
    std::uint32_t t = target;
    std::uint32_t j = 0;
    for (std::uint32_t k = 0; k < 7; ++k) {
        const std::uint32_t n = (1u << k) - 1 + j;
        if (t < model.leftCount[n]) {
            model.leftCount[n] += FREQ_INC;
            j = 2 * j;
        } else {
            t -= model.leftCount[n];
            j = 2 * j + 1;
        }
    }
    std::uint32_t c = 2 * j;
    if (t >= model.symFreq[c]) {
        t -= model.symFreq[c];
        c += 1;
    }
    const std::uint32_t freq = model.symFreq[c];
    model.symFreq[c] += FREQ_INC;
    return {static_cast<int>(c), target - t, freq};
}

// One step of the branch-free walk, at a node whose count is v: going right
// when t >= v, it takes v off t, picks the right-hand count (pick: the
// left-hand one, or right going right) and adds the turn to an index (index:
// the left-hand one, plus 1 going right). A compare, two conditional moves
// and an add of the carry: each result comes a cycle after the compare,
// where computing them from a 0-or-1 takes two, and the index, 64 bits
// wide, addresses memory as it is. Few registers: the loop around it keeps
// the coder's state in them. On x86-64 written as such, since GCC turns the
// same selects in C++ into a branch, which is exactly what this walk exists
// to avoid.
inline void step(std::uint32_t& t, const std::uint32_t v, std::uint32_t& pick, const std::uint32_t right,
                 std::uint64_t& index) {
#if defined(__GNUC__) && defined(__x86_64__)
    const std::uint32_t lowered = t - v;
    __asm__("cmpl %[v], %[t]\n\t"
            "cmovael %[lowered], %[t]\n\t"
            "cmovael %[right], %[pick]\n\t"
            "sbbq $-1, %[index]"  // + 1 - carry: the carry is set going left
            : [t] "+&r"(t), [pick] "+&r"(pick), [index] "+&r"(index)
            : [v] "r"(v), [lowered] "r"(lowered), [right] "r"(right)
            : "cc");
#else
    const bool goRight = t >= v;
    t -= goRight ? v : 0;
    pick = goRight ? right : pick;
    index += goRight ? 1 : 0;
#endif
}

// step, with a second pick behind the same compare.
inline void stepWith(std::uint32_t& t, const std::uint32_t v, std::uint32_t& pick, const std::uint32_t right,
                     std::uint32_t& pick2, const std::uint32_t right2, std::uint64_t& index) {
#if defined(__GNUC__) && defined(__x86_64__)
    const std::uint32_t lowered = t - v;
    __asm__("cmpl %[v], %[t]\n\t"
            "cmovael %[lowered], %[t]\n\t"
            "cmovael %[right], %[pick]\n\t"
            "cmovael %[right2], %[pick2]\n\t"
            "sbbq $-1, %[index]"
            : [t] "+&r"(t), [pick] "+&r"(pick), [pick2] "+&r"(pick2), [index] "+&r"(index)
            : [v] "r"(v), [lowered] "r"(lowered), [right] "r"(right), [right2] "r"(right2)
            : "cc");
#else
    const bool goRight = t >= v;
    step(t, v, pick, right, index);
    pick2 = goRight ? right2 : pick2;
#endif
}

// searchForDecode without a branch on the data: the same turns, counts and
// result, at a fixed cost per byte. It pays where the turns are hard to
// predict (near-uniform data) and loses where they are easy (text). Both
// children of a node sit side by side (2n + 1, 2n + 2), and both are loaded
// while the node itself is compared; at the bottom, all four frequencies
// under the last node are, so that the byte's own comes by a pick rather
// than by a load that waits for the byte. A node's count gains FREQ_INC
// going left: the turn is the index's step, off the walk's chain.
inline Decoded searchForDecodeBranchFree(FreqTree& model, const std::uint32_t target) {
    std::uint32_t* const leftCount = model.leftCount;
    std::uint32_t* const symFreq = model.symFreq;
    std::uint32_t t = target;
    std::uint64_t n = 0;  // heap index of the node at the current level
    std::uint32_t v = leftCount[0];
    for (int k = 0; k < 6; ++k) {
        const std::uint64_t left = 2 * n + 1;
        std::uint32_t pick = leftCount[left];
        std::uint64_t next = left;
        step(t, v, pick, leftCount[left + 1], next);
        leftCount[n] = v + (FREQ_INC & static_cast<std::uint32_t>(next - left - 1));
        n = next;
        v = pick;
    }
    // Level 6: the children are bottom pairs, whose left counts are the
    // frequencies of their even bytes; the odd bytes' ride along.
    const std::uint64_t firstPair = 2 * (n - 63);
    const std::uint32_t* const f = symFreq + 2 * firstPair;
    std::uint32_t even = f[0];
    std::uint32_t odd = f[1];
    std::uint64_t pair = firstPair;
    stepWith(t, v, even, f[2], odd, f[3], pair);
    leftCount[n] = v + (FREQ_INC & static_cast<std::uint32_t>(pair - firstPair - 1));
    // The bottom split: the even byte's frequency is its left count.
    std::uint32_t freq = even;
    std::uint64_t c = 2 * pair;
    step(t, even, freq, odd, c);
    symFreq[c] += FREQ_INC;
    return {static_cast<int>(c), target - t, freq};
}

inline void countSymbol(FreqTree& model) {
    model.totFreq += FREQ_INC;
    if (model.totFreq > RESCALE_LIMIT) rescale(model);
}

template <typename Stream>
inline void encodeSymbol(FreqTree& model, RangeCoder<Stream>& coder, const int c) {
    const std::uint32_t totFreq = model.totFreq;
    const Interval in = lookupForEncode(model, c);
    encodeInterval(coder, in.cumFreq, in.freq, totFreq);
    countSymbol(model);
}

// The decoding step after the target, over either walk: both make the same
// turns and counts.
template <Decoded (*Search)(FreqTree&, std::uint32_t), bool PEEK = false, typename Stream>
inline int decodeFromTarget(FreqTree& model, RangeCoder<Stream>& coder, const std::uint32_t target) {
    const std::uint32_t totFreq = model.totFreq;
    const Decoded d = Search(model, target);
    if constexpr (PEEK)
        removeIntervalPeeking(coder, d.cumFreq, d.freq, totFreq);
    else
        removeInterval(coder, d.cumFreq, d.freq, totFreq);
    countSymbol(model);
    return d.symbol;
}

// The decoding step, given reciprocalOf(model.totFreq); PEEK: the
// normalisation's first step without a branch (removeIntervalPeeking).
template <Decoded (*Search)(FreqTree&, std::uint32_t), bool PEEK = false, typename Stream>
inline int decodeSymbolWith(FreqTree& model, RangeCoder<Stream>& coder, const std::uint64_t reciprocal) {
    return decodeFromTarget<Search, PEEK>(model, coder, decodeTargetBy(coder, reciprocal));
}

// The decoding step as written down: a division for the range, the
// branching walk.
template <typename Stream>
inline int decodeSymbol(FreqTree& model, RangeCoder<Stream>& coder) {
    return decodeFromTarget<searchForDecode>(model, coder, decodeTarget(coder, model.totFreq));
}

// Which decoder walk suits the model now: true when its turns are easy
// enough to predict that the branching walk wins. Estimates the mispredicted
// turns per byte as the sum, over every node, of the share of bytes that
// take its rarer side, and compares with a threshold measured on this
// machine's kind of core.
bool walkIsPredictable(const FreqTree& model);

// That estimate itself: the rarer-side turns a byte would take under the
// model, in tenths (0 for one value only, near 38 for uniform bytes).
std::uint32_t rarerTurnsInTenths(const FreqTree& model);
