// SPDX-License-Identifier: MIT
#include "runs.h"

namespace {

// Bytes between two calls of the progress hook: large enough that the check
// after each block is lost in the noise, small enough for a few redraws a
// second on the slowest data.
constexpr std::int32_t PROGRESS_BLOCK = 1 << 16;

std::int32_t blockEnd(const std::int32_t i, const std::int32_t n) {
    return n - i > PROGRESS_BLOCK ? i + PROGRESS_BLOCK : n;
}

// A byte as the model counted it: its interval and the total it was coded
// against.
struct Counted {
    Interval in;
    std::uint32_t totFreq;
};

inline Counted countByte(FreqTree& model, const int c) {
    const std::uint32_t totFreq = model.totFreq;
    const Interval in = lookupForEncode(model, c);
    countSymbol(model);
    return {in, totFreq};
}

template <typename Stream>
inline void codeCounted(RangeCoder<Stream>& coder, const Counted& b) {
    encodeInterval(coder, b.in.cumFreq, b.in.freq, b.totFreq);
}

// One block of the coding loop, in a function of its own: with the progress
// call in the same function the compiler allocates the coder's registers
// worse, and the loops lose up to a tenth of their speed. Codes with a copy of
// the coder whose address never escapes, so its fields stay in registers; with
// the caller's record, every call into the stream library's refill would
// force them through memory each byte.
//
// The model runs a byte ahead of the coder, and the input a byte ahead of the
// model: byte i + 1 is counted between byte i's arithmetic and its
// normalisation, with byte i + 2 already read. The normalisation's branch is
// missed about every other byte on text, and work older than a missed branch
// survives it, so the coder resumes with its next interval ready instead of
// waiting for a read and a walk of the tree. The model's updates keep their
// order, and the coder gets each byte's interval and total as they were when
// the byte was counted.
//
// The source comes in and goes back by value, as the decoder's sink does.
template <typename Source>
struct EncodedBlock {
    RunResult result;
    Source input;
};

template <typename Source, typename Sink>
[[gnu::noinline]] EncodedBlock<Source> encodeBlock(Source in, RangeCoder<Sink>& coder, FreqTree& model,
                                                   const std::int32_t count) {
    RangeCoder<Sink> local = coder;
    RunResult result = RunResult::ok;
    int c = 0;
    if (count > 0 && (c = getByte(in)) != EOF) {
        Counted next = countByte(model, c);
        if (count > 1 && (c = getByte(in)) != EOF) {
            for (std::int32_t i = 2; i < count; ++i) {
                narrowInterval(local, next.in.cumFreq, next.in.freq, next.totFreq);
                const int ahead = getByte(in);
                next = countByte(model, c);
                c = ahead;
                shiftOutSettled(local);
                if (c == EOF) break;
            }
            if (c != EOF) {
                codeCounted(local, next);
                encodeSymbol(model, local, c);
            }
        } else if (c != EOF) {
            codeCounted(local, next);
        }
    }
    if (c == EOF)
        // reported after the loops: a return inside them would need the copy
        // written back on a second path.
        result = readFailed(in) ? RunResult::readFailed : RunResult::inputEnded;
    coder = local;
    return {result, in};
}

// The sink comes in and goes back by value: a stdio stream is then a pointer
// in a register for the whole block, as a memory sink's position is. The
// walk is the one the choice names; a rescale ends a timed segment and
// chooses the next (walk.h).
template <typename Source, typename Sink>
[[gnu::noinline]] Sink decodeBlock(Sink out, RangeCoder<Source>& coder, FreqTree& model,
                                   const std::int32_t count, WalkChoice& choice) {
    RangeCoder<Source> local = coder;  // in registers, as when compressing
    Walk walk = choice.walk;
    // The reciprocals of this byte's total and the next one's. The one after
    // that is worked out at the top of each byte: it takes longer than a
    // byte's decoding, and placed before the walk it survives the walk's
    // mispredicted turns. Totals grow by FREQ_INC a byte; a rescale changes
    // them otherwise, and then both reciprocals are worked out anew.
    const auto capped = [](const std::uint32_t t) { return t < BOT ? t : BOT; };
    std::uint64_t reciprocal = reciprocalOf(model.totFreq);
    std::uint64_t next = reciprocalOf(capped(model.totFreq + FREQ_INC));
    // A segment begun in an earlier call is not timed: its start is unknown here.
    std::uint64_t segmentStart = walkClockNs();
    std::int32_t segmentFirst = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint32_t before = model.totFreq;
        // Capped: near the limit a rescale comes first and this goes unused.
        std::uint64_t afterNext = reciprocalOf(capped(before + 2 * FREQ_INC));
        keepInRegister(afterNext);
        int c;
        if (walk == Walk::branchFree)
            c = decodeSymbolWith<searchForDecodeBranchFree, false>(model, local, reciprocal);
        else if (walk == Walk::branching)
            c = decodeSymbolWith<searchForDecode, false>(model, local, reciprocal);
        else
            c = decodeSymbolWith<searchForDecode, true>(model, local, reciprocal);
        putByte(out, c);
        if (model.totFreq < before) {
            reciprocal = reciprocalOf(model.totFreq);
            next = reciprocalOf(capped(model.totFreq + FREQ_INC));
            choice.walk = walk;
            const std::uint64_t now = walkClockNs();
            nextWalk(choice, model, now - segmentStart, i + 1 - segmentFirst);
            segmentStart = now;
            segmentFirst = i + 1;
            walk = choice.walk;
        } else {
            reciprocal = next;
            next = afterNext;
        }
    }
    choice.walk = walk;
    coder = local;
    return out;
}

}  // namespace

template <typename Source, typename Sink>
RunResult compressFile(Source& input, Sink output, RangeCoder<Sink>& coder, FreqTree& model, const std::int32_t n,
                       const ProgressHook* progress) {
    unsigned char header[4];
    headerOf(n, header);
    writeBytes(output, header, sizeof header);
    beginEncode(coder, output);
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t end = blockEnd(i, n);
        const EncodedBlock<Source> block = encodeBlock(input, coder, model, end - i);
        input = block.input;
        if (block.result != RunResult::ok) return block.result;
        // A full disk ends the run here rather than after the last byte.
        if (writeFailed(coder.stream)) return RunResult::writeFailed;
        i = end;
        if (progress && !progress->report(progress->state, i)) return RunResult::stopped;
    }
    flushEncoder(coder);
    return writeFailed(coder.stream) ? RunResult::writeFailed : RunResult::ok;
}

template <typename Source>
HeaderResult readHeader(Source& input, std::int32_t& n) {
    unsigned char header[4];
    if (readBytes(input, header, sizeof header) != sizeof header)
        return readFailed(input) ? HeaderResult::readFailed : HeaderResult::tooShort;
    return lengthOf(header, n);
}

template <typename Source, typename Sink>
RunResult decompressFile(Source input, Sink& output, RangeCoder<Source>& coder, FreqTree& model,
                         const std::int32_t n, const ProgressHook* progress) {
    beginDecode(coder, input);
    // The walk is chosen anew after each rescale (walk.h).
    WalkChoice choice;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t end = blockEnd(i, n);
        output = decodeBlock(output, coder, model, end - i, choice);
        if (writeFailed(output)) return RunResult::writeFailed;
        // A failed read gives EOF, which the decoder takes as data that
        // ended early and goes on: stop at the next block instead of after
        // all N bytes.
        if (readFailed(coder.stream)) return RunResult::readFailed;
        i = end;
        if (progress && !progress->report(progress->state, i)) return RunResult::stopped;
    }
    if (readFailed(coder.stream)) return RunResult::readFailed;
    // An intact file never makes the decoder read past its last byte.
    return readPastEnd(coder.stream) ? RunResult::dataTruncated : RunResult::ok;
}

void encodePiece(MemorySource& input, RangeCoder<RoomySink>& coder, FreqTree& model, const std::int32_t count) {
    input = encodeBlock(input, coder, model, count).input;
}

void decodePiece(RoomySink& output, RangeCoder<MemorySource*>& coder, FreqTree& model, const std::int32_t count,
                 WalkChoice& choice) {
    output = decodeBlock(output, coder, model, count, choice);
}

// The streams the library runs over: stdio both ways (the tool, the stream
// functions); memory both ways (the buffer functions), into a checked sink or,
// when the destination has room for the bound, an unchecked one.
template RunResult compressFile(std::FILE*&, std::FILE*, RangeCoder<std::FILE*>&, FreqTree&, std::int32_t,
                                const ProgressHook*);
template RunResult compressFile(MemorySource&, MemorySink, RangeCoder<MemorySink>&, FreqTree&, std::int32_t,
                                const ProgressHook*);
template RunResult compressFile(MemorySource&, RoomySink, RangeCoder<RoomySink>&, FreqTree&, std::int32_t,
                                const ProgressHook*);
template HeaderResult readHeader(std::FILE*&, std::int32_t&);
template HeaderResult readHeader(MemorySource&, std::int32_t&);
template RunResult decompressFile(std::FILE*, std::FILE*&, RangeCoder<std::FILE*>&, FreqTree&, std::int32_t,
                                  const ProgressHook*);
template RunResult decompressFile(MemorySource*, RoomySink&, RangeCoder<MemorySource*>&, FreqTree&, std::int32_t,
                                  const ProgressHook*);
