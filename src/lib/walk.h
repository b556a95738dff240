// SPDX-License-Identifier: MIT
// Which walk of the tree the decoder takes, chosen by measuring them on the
// data being decoded.
//
// What the reader must know first:
//
//  * Every walk makes the same turns, counts and result (freq_tree.h); the
//    choice changes how fast a byte is decoded, never which byte. The bytes
//    and every status are the same whatever it picks, and whenever.
//  * What makes a walk fast is the branch predictor: the branching walk
//    wins where the turns follow a pattern it learns (text, code: context
//    that no count of byte values can see), the branch-free one where they
//    do not (independent skewed or random bytes), and the branch-free first
//    normalisation step wins where shifting in a byte or not is a coin toss
//    (text) and loses where it is not (long runs, zeros). No statistic of
//    the model ranked these right on every kind of data; so the decoder
//    times them: each segment between two rescales is decoded with one
//    walk and timed, and the next segment takes the one that has been
//    fastest lately, and now and then another one, so that a
//    change in the data is seen.
//  * The clock is read twice per segment (a few thousand bytes): nothing
//    against a byte's cost. A segment that spans two calls of the run's
//    loop is not counted: the time between the calls is the caller's.
//  * WebAssembly has no clock without an import: there the model's
//    statistic chooses between the branching and the branch-free walks.
#pragma once

#include <cstdint>

#include "freq_tree.h"
#include "system.h"

enum class Walk : std::uint8_t {
    branchFree,        // searchForDecodeBranchFree: a fixed cost a byte
    branching,         // searchForDecode: cheap while the turns are predicted
    branchingPeeking,  // searchForDecode, then removeIntervalPeeking
};

inline constexpr int WALKS = 3;
// The model's estimate of mispredicted turns (rarerTurnsInTenths) sorts the
// segments into kinds, each with its own measurements: within a file the
// data changes (a binary's code, its zero padding, its strings), and the
// estimate sees that change at once, though not which walk it favours.
inline constexpr int KINDS = 4;
inline int kindOf(const std::uint32_t rarerTenths) {
    return rarerTenths < 10 ? 0 : rarerTenths < 16 ? 1 : rarerTenths < 24 ? 2 : 3;
}
// A kind's other walks are each tried again after this many of its
// segments (about 128 kB of data), one found far slower (by a sixth) eight
// times less often: each try of a slow walk costs its difference.
inline constexpr std::uint32_t EXPLORE = 32;
inline constexpr std::uint32_t EXPLORE_SLOW = 256;
// Segments shorter than this are not counted: too few bytes for the clock.
inline constexpr std::int32_t SHORTEST_SEGMENT = 512;

struct WalkKind {
    // Smoothed nanoseconds per 1024 bytes for each walk; 0 until measured.
    std::uint32_t cost[WALKS] = {};
    // The segment count at which each walk is to be tried again.
    std::uint32_t due[WALKS] = {};
    std::uint32_t segments = 0;
};

struct WalkChoice {
    Walk walk = Walk::branchFree;  // a fresh model is uniform: every turn a coin toss
    std::uint8_t kind = 3;
    bool fixed = false;            // keep `walk` throughout (the tests set it, to check each walk)
    WalkKind kinds[KINDS];
};

#if defined(__wasm__)
inline constexpr bool WALKS_TIMED = false;
#else
inline constexpr bool WALKS_TIMED = true;
#endif

// Nanoseconds from the monotonic clock (0 where there is none: nextWalk
// then takes no time into account). The system's clock, not std::chrono:
// the static library is linked by C programs with a C compiler, and must not
// need the C++ runtime.
inline std::uint64_t walkClockNs() {
#if defined(__wasm__)
    return 0;
#else
    return monotonicNs();
#endif
}

// After a segment of `bytes` bytes decoded in `elapsedNs` with choice.walk,
// the model now rescaled: the walk for the next one. Out of line: it runs
// once in thousands of bytes, and inside the decoder's loop its code would
// only crowd the hot path.
[[gnu::noinline]] inline void nextWalk(WalkChoice& choice, const FreqTree& model, const std::uint64_t elapsedNs,
                     const std::int32_t bytes) {
    if (choice.fixed) return;
    if constexpr (!WALKS_TIMED) {
        choice.walk = walkIsPredictable(model) ? Walk::branching : Walk::branchFree;
        return;
    }
    if (bytes >= SHORTEST_SEGMENT) {
        std::uint64_t cost = elapsedNs * 1024 / static_cast<std::uint64_t>(bytes) | 1;
        std::uint32_t& mean = choice.kinds[choice.kind].cost[static_cast<int>(choice.walk)];
        // A segment that the system interrupted would count for far more
        // than it cost: none counts for more than twice the mean.
        if (mean != 0 && cost > 2 * std::uint64_t{mean}) cost = 2 * std::uint64_t{mean};
        mean = mean == 0 ? static_cast<std::uint32_t>(cost)
                         : static_cast<std::uint32_t>((std::uint64_t{mean} * 3 + cost) / 4) | 1;
    }
    choice.kind = static_cast<std::uint8_t>(kindOf(rarerTurnsInTenths(model)));
    WalkKind& kind = choice.kinds[choice.kind];
    ++kind.segments;
    int fastest = 0;
    for (int w = 0; w < WALKS; ++w) {
        if (kind.cost[w] == 0) {  // each walk once first
            choice.walk = static_cast<Walk>(w);
            return;
        }
        if (kind.cost[w] < kind.cost[fastest]) fastest = w;
    }
    choice.walk = static_cast<Walk>(fastest);
    for (int w = 0; w < WALKS; ++w) {
        if (w == fastest || kind.due[w] > kind.segments) continue;
        const bool slow = std::uint64_t{kind.cost[w]} * 6 > std::uint64_t{kind.cost[fastest]} * 7;
        kind.due[w] = kind.segments + (slow ? EXPLORE_SLOW : EXPLORE);
        choice.walk = static_cast<Walk>(w);
        return;
    }
}
