// SPDX-License-Identifier: MIT
// The incremental functions: one run of the engine fed and drained in the
// caller's pieces.
//
// What the reader must know first:
//
//  * One coder and one model, the buffer functions' own. Wherever a piece
//    has room for the worst case, the bytes go through the runs' loops over
//    memory (encodePiece, decodePiece), exactly as kestro_compress and
//    kestro_decompress run them: the encoder while the output has room for
//    three bytes per input byte, the decoder while the input holds three
//    bytes per output byte (one coded byte never shifts more than three,
//    see the bound in kestro.cpp) or is the end of the data.
//  * Only at the edges of a piece does a byte take the careful path: the
//    encoder codes it into a few bytes of its own and hands them out as
//    room comes; the decoder reads its normalisation's bytes one by one and
//    may stop between two shifts to wait for the next piece, resuming there
//    (needsShift gives the same answer when asked again after the cut).
//    Nothing is read ahead: the decoder takes exactly the bytes the encoder
//    wrote, and leaves what follows them where it is.
//  * The object is allocated once, by its constructor function, and is a
//    fixed size: the model's 384 counters and a few dozen bytes of state.
#include <cstdint>
#include <cstdlib>

#include "byte_io.h"
#include "codegen.h"
#include "freq_tree.h"
#include "kestro.h"
#include "misuse.h"
#include "runs.h"

namespace {

constexpr std::int32_t MAX_LENGTH = INT32_MAX;
// The most bytes one coded byte moves through the coder's normalisation.
constexpr std::size_t WORST_SHIFTS = 3;
// Below this many bytes a piece takes the careful path a byte at a time:
// the loops' setup (a copy of the coder, the decoder's two reciprocals)
// would cost more than it saves.
constexpr std::size_t FAST_PIECE = 16;

enum class Direction : std::uint8_t { encode, decode };

enum class Phase : std::uint8_t {
    header,       // the decoder is reading the header; the encoder has yet to write it
    begin,        // the decoder is reading the coder's first four bytes
    body,         // between two bytes
    normalising,  // the decoder stopped inside a byte's normalisation, waiting for input
    complete,     // the encoder's flush is written or waiting in `pending`; the decoder is done
};

}  // namespace

struct kestro_stream {
    Direction direction;
    Phase phase;
    kestro_result error;  // KESTRO_OK until a final result is kept
    bool unknownSize;     // encoder: n comes with the last piece
    bool pastEnd;         // decoder: a read found the end of the data
    WalkChoice walks;     // decoder: its walk, and what it measured of each
    std::uint8_t held;    // decoder: header bytes, then the coder's first bytes, read so far
    std::uint8_t pendingAt;
    std::uint8_t pendingEnd;
    // Encoder: bytes written but not yet handed out: the header, a careful
    // byte's shifts (at most three) or the flush.
    unsigned char pending[8];
    unsigned char header[4];  // decoder: the header as it comes
    std::int32_t n;     // N, or n; with an unknown n, the count so far
    std::int32_t done;  // bytes coded so far
    std::uint32_t low;
    std::uint32_t code;
    std::uint32_t range;
    FreqTree model;
};

namespace {

struct Piece {
    const unsigned char* next;
    const unsigned char* end;
    std::size_t left() const { return static_cast<std::size_t>(end - next); }
};

struct Room {
    unsigned char* next;
    unsigned char* end;
    std::size_t left() const { return static_cast<std::size_t>(end - next); }
};

kestro_result keep(kestro_stream& s, const kestro_result result) {
    s.error = result;
    return result;
}

kestro_stream* allocate(const Direction direction) {
    auto* const s = static_cast<kestro_stream*>(std::malloc(sizeof(kestro_stream)));
    if (!s) return nullptr;
    *s = kestro_stream{};
    s->direction = direction;
    s->phase = Phase::header;
    s->error = KESTRO_OK;
    s->range = 0xFFFFFFFFu;
    initialise(s->model);
    return s;
}

void drain(kestro_stream& s, Room& out) {
    while (s.pendingAt != s.pendingEnd && out.next != out.end) *out.next++ = s.pending[s.pendingAt++];
}

template <typename Sink>
RangeCoder<Sink> coderOf(const kestro_stream& s, const Sink sink) {
    return {s.low, s.code, s.range, sink};
}

template <typename Sink>
void keepCoder(kestro_stream& s, const RangeCoder<Sink>& coder) {
    s.low = coder.low;
    s.code = coder.code;
    s.range = coder.range;
}

kestro_result encode(kestro_stream& s, Room& out, Piece& in, const bool last) {
    for (;;) {
        drain(s, out);
        if (s.pendingAt != s.pendingEnd) return KESTRO_MORE;  // out is full
        switch (s.phase) {
            case Phase::header:
                headerOf(s.unknownSize ? 0 : s.n, s.pending);
                s.pendingAt = 0;
                s.pendingEnd = 4;
                s.phase = Phase::body;
                break;
            case Phase::body: {
                if (!s.unknownSize && s.done == s.n) {
                    RangeCoder<RoomySink> coder = coderOf(s, RoomySink{s.pending});
                    flushEncoder(coder);
                    s.pendingAt = 0;
                    s.pendingEnd = 4;
                    s.phase = Phase::complete;
                    break;
                }
                if (in.left() == 0) {
                    if (!last) return KESTRO_MORE;
                    if (!s.unknownSize) return keep(s, KESTRO_E_READ);
                    s.n = s.done;  // the length is known now; flush next
                    s.unknownSize = false;
                    break;
                }
                if (s.done == MAX_LENGTH) return keep(s, KESTRO_E_SRC_TOO_LARGE);  // unknown n, and more input
                const std::size_t limit = static_cast<std::size_t>((s.unknownSize ? MAX_LENGTH : s.n) - s.done);
                std::size_t count = in.left() < limit ? in.left() : limit;
                if (count > out.left() / WORST_SHIFTS) count = out.left() / WORST_SHIFTS;
                if (count >= FAST_PIECE) {
                    MemorySource source = memorySource(in.next, count);
                    RangeCoder<RoomySink> coder = coderOf(s, RoomySink{out.next});
                    encodePiece(source, coder, s.model, static_cast<std::int32_t>(count));
                    keepCoder(s, coder);
                    out.next = coder.stream.next;
                    in.next = source.next;
                    s.done += static_cast<std::int32_t>(count);
                } else {
                    // The careful path: one byte, into pending.
                    RangeCoder<RoomySink> coder = coderOf(s, RoomySink{s.pending});
                    encodeSymbol(s.model, coder, *in.next++);
                    keepCoder(s, coder);
                    s.pendingAt = 0;
                    s.pendingEnd = static_cast<std::uint8_t>(coder.stream.next - s.pending);
                    s.done += 1;
                }
                break;
            }
            case Phase::complete: return KESTRO_OK;
            case Phase::begin:
            case Phase::normalising: return keep(s, KESTRO_E_MISUSE);  // not an encoder's phase
        }
    }
}

// The next input byte, or EOF at the end of the data; false when the piece
// is used up and more may follow.
bool nextByte(kestro_stream& s, Piece& in, const bool last, int& byte) {
    if (in.next != in.end) {
        byte = *in.next++;
        return true;
    }
    if (!last) return false;
    s.pastEnd = true;
    byte = EOF;
    return true;
}

kestro_result decode(kestro_stream& s, Room& out, Piece& in, const bool last) {
    for (;;) {
        switch (s.phase) {
            case Phase::header: {
                while (s.held < 4 && in.next != in.end) s.header[s.held++] = *in.next++;
                if (s.held < 4) return last ? keep(s, KESTRO_E_TOO_SHORT) : KESTRO_MORE;
                if (lengthOf(s.header, s.n) != HeaderResult::ok) return keep(s, KESTRO_E_BAD_HEADER);
                s.held = 0;
                s.phase = Phase::begin;
                break;
            }
            case Phase::begin:
                // What beginDecode reads, a byte at a time.
                while (s.held < 4) {
                    int byte = 0;
                    if (!nextByte(s, in, last, byte)) return KESTRO_MORE;
                    s.code = (s.code << 8) | static_cast<std::uint32_t>(byte);
                    ++s.held;
                }
                s.phase = Phase::body;
                break;
            case Phase::body: {
                if (s.done == s.n) {
                    s.phase = Phase::complete;
                    break;
                }
                if (out.left() == 0) return KESTRO_MORE;
                std::size_t count = static_cast<std::size_t>(s.n - s.done);
                if (count > out.left()) count = out.left();
                // At the end of the data the loop may read on: past it, a
                // read gives EOF, as for the buffer functions.
                if (!last && count > in.left() / WORST_SHIFTS) count = in.left() / WORST_SHIFTS;
                if (count >= FAST_PIECE || (last && count > 0)) {
                    MemorySource source = memorySource(in.next, in.left());
                    RangeCoder<MemorySource*> coder = coderOf(s, &source);
                    RoomySink sink{out.next};
                    decodePiece(sink, coder, s.model, static_cast<std::int32_t>(count), s.walks);
                    keepCoder(s, coder);
                    out.next = sink.next;
                    in.next = source.next;
                    s.pastEnd = s.pastEnd || source.pastEnd;
                    s.done += static_cast<std::int32_t>(count);
                    break;
                }
                // The careful path: the byte is found, counted and written
                // at once; its normalisation reads as the input comes.
                RangeCoder<MemorySource*> coder = coderOf(s, static_cast<MemorySource*>(nullptr));
                const std::uint32_t totFreq = s.model.totFreq;
                const Decoded d = searchForDecode(s.model, decodeTarget(coder, totFreq));
                narrowForDecode(coder, d.cumFreq, d.freq, totFreq);
                countSymbol(s.model);
                keepCoder(s, coder);
                *out.next++ = static_cast<unsigned char>(d.symbol);
                s.done += 1;
                s.phase = Phase::normalising;
                break;
            }
            case Phase::normalising: {
                RangeCoder<MemorySource*> coder = coderOf(s, static_cast<MemorySource*>(nullptr));
                while (needsShift(coder)) {
                    int byte = 0;
                    if (!nextByte(s, in, last, byte)) {
                        keepCoder(s, coder);  // with the cut, if one was made
                        return KESTRO_MORE;
                    }
                    shiftInGiven(coder, byte);
                }
                keepCoder(s, coder);
                s.phase = Phase::body;
                break;
            }
            case Phase::complete: return s.pastEnd ? keep(s, KESTRO_E_TRUNCATED) : KESTRO_OK;
        }
    }
}

}  // namespace

kestro_result kestro_encoder_new(kestro_stream** const stream, const size_t n) {
    if (!stream) return KESTRO_E_MISUSE;
    *stream = nullptr;
    const bool unknown = n == KESTRO_SIZE_UNKNOWN;
    if (!unknown && n > static_cast<std::size_t>(MAX_LENGTH)) return KESTRO_E_SRC_TOO_LARGE;
    kestro_stream* const s = allocate(Direction::encode);
    if (!s) return KESTRO_E_NO_MEMORY;
    s->unknownSize = unknown;
    s->n = unknown ? 0 : static_cast<std::int32_t>(n);
    *stream = s;
    return KESTRO_OK;
}

kestro_result kestro_decoder_new(kestro_stream** const stream) {
    if (!stream) return KESTRO_E_MISUSE;
    *stream = allocate(Direction::decode);
    return *stream ? KESTRO_OK : KESTRO_E_NO_MEMORY;
}

kestro_result kestro_stream_code(kestro_stream* const stream, void* const dst, const size_t dstCapacity,
                                 size_t* const produced, const void* const src, const size_t srcSize,
                                 size_t* const consumed, const int last) {
    if (!stream || !produced || !consumed || bufferMisuse(dst, dstCapacity, src, srcSize)) return KESTRO_E_MISUSE;
    *produced = 0;
    *consumed = 0;
    if (stream->error != KESTRO_OK) return stream->error;
    auto* const outStart = static_cast<unsigned char*>(dst);
    const auto* const inStart = static_cast<const unsigned char*>(src);
    Room out{outStart, outStart + dstCapacity};
    Piece in{inStart, inStart + srcSize};
    const kestro_result result = stream->direction == Direction::encode ? encode(*stream, out, in, last != 0)
                                                                        : decode(*stream, out, in, last != 0);
    *produced = static_cast<size_t>(out.next - outStart);
    *consumed = static_cast<size_t>(in.next - inStart);
    return result;
}

kestro_result kestro_stream_size(const kestro_stream* const stream, size_t* const n) {
    if (!stream || !n) return KESTRO_E_MISUSE;
    if (stream->direction == Direction::decode) {
        if (stream->phase == Phase::header) return KESTRO_MORE;
        *n = static_cast<size_t>(stream->n);
    } else {
        *n = static_cast<size_t>(stream->unknownSize ? stream->done : stream->n);
    }
    return KESTRO_OK;
}

kestro_result kestro_encoder_header(const kestro_stream* const stream, unsigned char header[4]) {
    if (!stream || !header || stream->direction != Direction::encode || stream->phase != Phase::complete ||
        stream->pendingAt != stream->pendingEnd)
        return KESTRO_E_MISUSE;
    headerOf(stream->n, header);
    return KESTRO_OK;
}

void kestro_stream_free(kestro_stream* const stream) { std::free(stream); }
