// SPDX-License-Identifier: MIT
// The two runs and the compressed file layout:
//
//   offset 0      4 bytes  N, the uncompressed length: signed 32-bit, little-endian
//   offset 4      n bytes  every byte the coder's normalisation shifted out
//   offset 4 + n  4 bytes  the coder's final flush
//
// No magic number, version, checksum or end marker: nothing but N is stored
// beside the coded bytes, because both sides run the same model updates.
#pragma once

#include <cstdint>
#include <cstdio>

#include "byte_io.h"
#include "codegen.h"
#include "freq_tree.h"
#include "walk.h"

enum class RunResult {
    ok,
    readFailed,     // the input stream reported an error
    inputEnded,     // compressing: the input gave fewer than N bytes
    writeFailed,    // the output stream reported an error
    dataTruncated,  // decompressing: the coded data ended early; N bytes were still written
    stopped,        // the hook asked the run to stop
};

enum class HeaderResult {
    ok,
    tooShort,  // fewer than four bytes
    negative,  // a length no compressor writes
    readFailed,
};

// The 4-byte header for n, written to header[0..3], with explicit shifts:
// the bytes do not depend on the machine's byte order.
inline void headerOf(const std::int32_t n, unsigned char* const header) {
    const auto u = static_cast<std::uint32_t>(n);
    header[0] = static_cast<unsigned char>(u & 0xFF);
    header[1] = static_cast<unsigned char>((u >> 8) & 0xFF);
    header[2] = static_cast<unsigned char>((u >> 16) & 0xFF);
    header[3] = static_cast<unsigned char>(u >> 24);
}

// N from a header read whole; n is set only when the result is ok.
inline HeaderResult lengthOf(const unsigned char (&header)[4], std::int32_t& n) {
    const std::uint32_t u = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                            std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    const auto value = static_cast<std::int32_t>(u);
    if (value < 0) return HeaderResult::negative;
    n = value;
    return HeaderResult::ok;
}

// Told, between blocks of bytes, how many of the N are done; for a progress
// display, or a check of what the run has read so far. A plain function and
// its state, so the runs stay free of anything the caller needs. Returning
// false stops the run (RunResult::stopped).
struct ProgressHook {
    bool (*report)(void* state, std::int32_t done);
    void* state;
};

// The runs are written once, over any of the streams of byte_io.h, and built
// for those the library uses: stdio streams (the tool, the stream functions)
// and memory (the buffer functions); the list is at the end of runs.cpp.
//
// Writes the header for n to output, then codes exactly n bytes read from
// input. The coder takes over output: a memory sink's final state is in
// coder.stream afterwards.
template <typename Source, typename Sink>
RunResult compressFile(Source& input, Sink output, RangeCoder<Sink>& coder, FreqTree& model, std::int32_t n,
                       const ProgressHook* progress = nullptr);

// Reads the 4-byte header; n is set only when the result is ok.
template <typename Source>
HeaderResult readHeader(Source& input, std::int32_t& n);

// Decodes n bytes from input (positioned after the header) to output. The
// coder takes over input: whether it was read past its end shows in
// coder.stream afterwards, as in the result.
template <typename Source, typename Sink>
RunResult decompressFile(Source input, Sink& output, RangeCoder<Source>& coder, FreqTree& model, std::int32_t n,
                         const ProgressHook* progress = nullptr);

// The runs' own loops over memory, for a caller that brings the data in
// pieces of its own (the incremental functions): the same code the buffer
// functions run, on a coder and model that carry on from the last piece.
//
// Codes count bytes (count >= 1) from input into the coder's sink, which has
// room for 3 * count bytes: one coded byte shifts out at most three.
void encodePiece(MemorySource& input, RangeCoder<RoomySink>& coder, FreqTree& model, std::int32_t count);

// Decodes count bytes (count >= 1) into output from the coder's source,
// which holds 3 * count bytes or is the end of the data (then a read past
// it gives EOF, as a file's end does). `choice` is the decoder's walk and
// what it has measured of each (walk.h), carried from piece to piece.
void decodePiece(RoomySink& output, RangeCoder<MemorySource*>& coder, FreqTree& model, std::int32_t count,
                 WalkChoice& choice);
