// SPDX-License-Identifier: MIT
// Where the coder's bytes come from and go to. The runs are written once over
// these, for two kinds of stream:
//
//  * a stdio stream (the tool, the stream functions), one byte at a time
//    through the stream's own buffer. The unlocked forms: whoever starts a
//    run on a stream either owns it alone or holds its lock (lockStream).
//  * memory (the buffer functions): a source that gives EOF past its end,
//    as a file does, and a sink that never writes past its capacity, or one
//    that the caller has given room for everything.
//
// Either way the same bytes go through the same arithmetic: these differ only
// in where a byte is fetched or stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "system.h"

inline int getByte(std::FILE* const stream) { return unlockedGetc(stream); }
inline void putByte(std::FILE* const stream, const int c) { unlockedPutc(c, stream); }
// The header's four bytes one at a time, as every other byte: fread would be
// the library's one call that fortifying could check, and with a size known
// to fit it is never checked anyway, which distributions' checkers report.
inline std::size_t readBytes(std::FILE* const stream, unsigned char* const bytes, const std::size_t n) {
    std::size_t done = 0;
    for (int c; done < n && (c = unlockedGetc(stream)) != EOF; ++done) bytes[done] = static_cast<unsigned char>(c);
    return done;
}
inline void writeBytes(std::FILE* const stream, const unsigned char* const bytes, const std::size_t n) {
    std::fwrite(bytes, 1, n, stream);
}
inline bool readFailed(std::FILE* const stream) { return std::ferror(stream) != 0; }
inline bool readPastEnd(std::FILE* const stream) { return std::feof(stream) != 0; }

// The next byte without taking it, where it is already in the stream's own
// buffer, and taking 0 or 1 bytes so peeked: for a decoder that decides with
// conditional moves, not a branch, whether it shifts one in. false where
// the byte would take a refill, or the end of the data (the decoder then
// reads it the ordinary way). glibc's FILE keeps its buffer's bounds where
// its own getc_unlocked reads them; elsewhere nothing is peeked.
inline bool peekByte(std::FILE* const stream, std::uint32_t& byte) {
#if defined(__GLIBC__)
    if (stream->_IO_read_ptr < stream->_IO_read_end) {
        byte = static_cast<unsigned char>(*stream->_IO_read_ptr);
        return true;
    }
#else
    (void)stream;
    (void)byte;
#endif
    return false;
}
inline void skipPeeked(std::FILE* const stream, const std::uint32_t count) {
#if defined(__GLIBC__)
    stream->_IO_read_ptr += count;
#else
    (void)stream;
    (void)count;
#endif
}
inline bool writeFailed(std::FILE* const stream) { return std::ferror(stream) != 0; }

struct MemorySource {
    const unsigned char* next;
    const unsigned char* end;
    bool pastEnd;  // a read found nothing left
};

inline MemorySource memorySource(const unsigned char* const bytes, const std::size_t size) {
    return {bytes, bytes + size, false};
}

// Past the end a read gives EOF, as the end of a file does, and the decoder
// defines what follows from it.
inline int getByte(MemorySource& source) {
    if (source.next != source.end) return *source.next++;
    source.pastEnd = true;
    return EOF;
}

inline std::size_t readBytes(MemorySource& source, unsigned char* const bytes, const std::size_t n) {
    std::size_t done = 0;
    for (; done < n && source.next != source.end; ++done) bytes[done] = *source.next++;
    if (done < n) source.pastEnd = true;
    return done;
}

inline bool readFailed(const MemorySource&) { return false; }
inline bool readPastEnd(const MemorySource& source) { return source.pastEnd; }

// Through a pointer, as a stdio stream is: the decoder reads a byte far less
// often than it writes one, and its loop is short of registers for the
// source's own.
inline int getByte(MemorySource* const source) { return getByte(*source); }
inline bool readFailed(const MemorySource* const source) { return readFailed(*source); }
inline bool readPastEnd(const MemorySource* const source) { return readPastEnd(*source); }
inline bool peekByte(const MemorySource* const source, std::uint32_t& byte) {
    if (source->next == source->end) return false;
    byte = *source->next;
    return true;
}
inline void skipPeeked(MemorySource* const source, const std::uint32_t count) { source->next += count; }

struct MemorySink {
    unsigned char* next;
    unsigned char* end;
    bool full;  // a byte did not fit; nothing was written past the end
};

inline MemorySink memorySink(unsigned char* const bytes, const std::size_t capacity) {
    return {bytes, bytes + capacity, false};
}

// A byte that does not fit is dropped and remembered; the run looks at that
// between blocks and stops, as it does on a stream's write error.
inline void putByte(MemorySink& sink, const int c) {
    if (sink.next != sink.end)
        *sink.next++ = static_cast<unsigned char>(c);
    else
        sink.full = true;
}

inline bool writeFailed(const MemorySink& sink) { return sink.full; }

// A destination with room for every byte the run writes, which the caller
// has made sure of before the run (the decoder writes exactly N bytes, the
// encoder never more than the bound): one pointer and no check per byte, in
// loops where every register counts.
struct RoomySink {
    unsigned char* next;
};

inline void putByte(RoomySink& sink, const int c) { *sink.next++ = static_cast<unsigned char>(c); }

// A block into either memory sink is its bytes one by one, so each sink's
// own rule about room applies to the header as to every other byte.
template <typename MemoryOut>
inline void writeBytes(MemoryOut& sink, const unsigned char* const bytes, const std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) putByte(sink, bytes[i]);
}
inline bool writeFailed(const RoomySink&) { return false; }
