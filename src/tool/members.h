// SPDX-License-Identifier: MIT
// The option form's coding: any input as one or more kestro files joined
// ("members"), and joined members restored one after the other.
//
// What the reader must know first:
//
//  * A member is a complete kestro file, the e form's bytes for its part of
//    the input: an input below 2^31 bytes is one member, exactly what
//    `kestro e` writes for it. Longer inputs (a file, or a stream that turns
//    out to be that long) are cut into parts of `part` bytes (at most
//    2^31 - 1, what one header holds), each coded as a member of its own,
//    so that any kestro reader restores each part.
//  * Restoring is strict: the first member must be complete and within the
//    bound its size gives; after it comes another complete member, or zero
//    bytes to the end (tar pads with them), or the end. Anything else is a
//    failure: the caller discards what was written where it can.
//  * Nothing here prints or names a file: results say what happened, the
//    caller says it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "files.h"

// The largest part one member holds: the header's largest length.
constexpr std::uint64_t MAX_PART = 0x7FFFFFFF;

enum class MemberError {
    none,
    read,          // a read failed (error: errno)
    write,         // a write failed (error: errno)
    inputLonger,   // a regular input gave more bytes than its size
    inputShorter,  // ... or fewer
    tooShort,      // compressed data shorter than a header
    negative,      // a negative length
    impossible,    // a length the data's size cannot hold
    truncated,     // the coded data ended early
    trailing,      // bytes after a member that are no member, nor zeros to the end
    spool,         // standard input could not be held for a pipe (error: errno)
};

struct MemberResult {
    MemberError error = MemberError::none;
    int systemError = 0;
    std::uint64_t bytesIn = 0;   // of the input, taken
    std::uint64_t bytesOut = 0;  // of the output, written
    std::uint64_t members = 0;
    std::uint64_t trailingAt = 0;  // trailing: the offset of the first byte that is no member, or UNKNOWN_OFFSET
};
constexpr std::uint64_t UNKNOWN_OFFSET = ~std::uint64_t{0};

// What one run needs besides its streams, kept by each worker thread and
// used for one file after another.
struct CodingBuffers {
    std::vector<unsigned char> pieceIn;
    std::vector<unsigned char> pieceOut;
    CodingBuffers();
};

// Between blocks: how many input bytes a run has taken, for a progress
// display. May be null.
using InputProgress = std::atomic<std::uint64_t>;

// Codes all of `in` into `out`. size: the input's length when known (a
// regular file), else -1 (read to its end). canPatch: out is a regular
// file written from where it stands, so that a header can be written last;
// otherwise a stream of unknown length is held part by part in a temporary
// file (spoolDirectory) to be coded with its length first.
MemberResult compressMembers(std::FILE* in, std::int64_t size, std::FILE* out, bool canPatch, std::uint64_t part,
                             CodingBuffers& buffers, InputProgress* progress);

// Restores the members of `in` into `out`. size: the input's length when it
// is a regular file (from where it is read), else -1; count: the count of a
// counted stream (files.h), whose end gives its size, else null.
MemberResult decompressMembers(std::FILE* in, std::int64_t size, const InputCount* count, std::FILE* out,
                               InputProgress* progress);
