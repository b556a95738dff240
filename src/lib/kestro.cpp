// SPDX-License-Identifier: MIT
// The C API: the buffer functions over memory streams, the stream functions
// over stdio, both through the one set of runs the tool uses (the
// incremental functions are in stream.cpp).
#include "kestro.h"

#include <cstdint>
#include <functional>

#include "byte_io.h"
#include "codegen.h"
#include "freq_tree.h"
#include "misuse.h"
#include "runs.h"

static_assert(KESTRO_VERSION_MAJOR == KESTRO_BUILD_VERSION_MAJOR && KESTRO_VERSION_MINOR == KESTRO_BUILD_VERSION_MINOR &&
                  KESTRO_VERSION_PATCH == KESTRO_BUILD_VERSION_PATCH,
              "the header's version is the project's version");

namespace {

constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t MAX_LENGTH = INT32_MAX;  // the largest N the header holds

void set(std::size_t* const out, const std::size_t value) {
    if (out) *out = value;
}

kestro_result fromHeader(const HeaderResult result) {
    switch (result) {
        case HeaderResult::ok: return KESTRO_OK;
        case HeaderResult::tooShort: return KESTRO_E_TOO_SHORT;
        case HeaderResult::negative: return KESTRO_E_BAD_HEADER;
        case HeaderResult::readFailed: break;
    }
    return KESTRO_E_READ;
}

kestro_result fromRun(const RunResult result) {
    switch (result) {
        case RunResult::ok: return KESTRO_OK;
        case RunResult::readFailed:
        case RunResult::inputEnded: return KESTRO_E_READ;
        case RunResult::writeFailed: return KESTRO_E_WRITE;
        case RunResult::dataTruncated: return KESTRO_E_TRUNCATED;
        case RunResult::stopped: break;  // no hook here
    }
    return KESTRO_E_READ;
}

// Holds the locks of a call's two streams, so that the runs' unlocked reads
// and writes are safe against other threads using the same streams. Taken
// in one order whatever the roles, the lower address first: a call from x
// to y and one from y to x would otherwise each hold one lock and wait for
// the other. The locks are recursive, so one stream as both is fine.
class StreamLocks {
public:
    StreamLocks(std::FILE* const in, std::FILE* const out)
        : first_(std::less<std::FILE*>()(in, out) ? in : out), second_(first_ == in ? out : in) {
        lockStream(first_);
        lockStream(second_);
    }
    ~StreamLocks() {
        unlockStream(second_);
        unlockStream(first_);
    }
    StreamLocks(const StreamLocks&) = delete;
    StreamLocks& operator=(const StreamLocks&) = delete;

private:
    std::FILE* const first_;
    std::FILE* const second_;
};

}  // namespace

// The bound: 3 * n + 8, from the number of bytes one coded byte can shift out.
//
// After each byte's normalisation range >= BOT = 2^16, and the model's total
// is at most 65535, so r = range / totFreq >= 1 and every frequency is >= 1:
// the narrowed width w = r * freq is at least 1 (the rounding of r and the
// model's counts only decide how much above 1). Normalisation then shifts:
//
//  * A settled shift needs low and low + range in one 2^24 block, so range
//    < 2^24, and multiplies range by 2^8. From w >= 1, the fourth settled
//    shift in a row would need w * 2^24 < 2^24: at most three.
//  * A cut needs range < 2^16 after the settled shifts before it, w * 2^8k
//    < 2^16, so at most one of those (k <= 1). The cut ends the interval at a
//    2^16 boundary, range = (-low) mod 2^16 >= 1; after its shift the end is
//    at a 2^24 boundary, which is never settled, and a second cut leaves the
//    width as it is (-low = range mod 2^24). At most two shifts take range
//    from >= 1 to >= 2^16, and then the end sits at 2^32, unsettled again:
//    the loop stops. So a cut's byte shifts at most 1 + 2 = 3.
//
// Whatever the model's counts, however much the rounding and the carry-less
// cut throw away, one coded byte shifts out at most three bytes; the flush
// adds four and the header four. The amortised view (about log2(totFreq /
// freq) bits a byte, plus rounding, plus cuts) gives far less on any data we
// can make, but its cut term has no small worst case; this one does.
//
// n <= 2^31 - 1 makes 3 * n + 8 < 2^33: exact in 64 bits, and where size_t
// is narrower, saturated instead of wrapped.
size_t kestro_compress_bound(const size_t n) {
    if (n > MAX_LENGTH) return 0;
    const std::uint64_t bound = 3 * std::uint64_t{n} + 2 * HEADER_SIZE;
    return bound > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bound);
}

// The other way round: the most bytes that c bytes of complete data can
// decode to, from the least that one coded byte costs.
//
// Follow the interval's width in absolute terms, w = range / 2^(32 + 8s)
// after s bytes have been shifted out; it starts below 1. Coding a byte
// against the total T sets range to (range / T) * freq <= range * freq / T.
// The 255 other byte values hold at least 1 each and 1 belongs to none, so
// freq <= T - 256, and T <= 65519 makes freq / T <= 65263 / 65519 = q. A
// settled shift leaves w as it is (range < 2^24 then, so range << 8 loses
// nothing); a cut only shrinks range (it ends the interval at the first
// 2^16 boundary above low, which lies inside it). After N bytes, w <= q^N.
//
// Normalisation ends only with range >= 2^16, so w >= 2^(16 - 32 - 8s) as
// well, and therefore N * log2(1 / q) < 16 + 8s. The decoder's arithmetic is
// the encoder's on the bytes it decodes, so it reads 4 + s bytes after the
// header for any data, damaged or not; complete data (nothing read past its
// end) has 8 + s <= c. Together: N < (8c - 48) / log2(1 / q), and
// 8 / log2(1 / q) = 1416.42279..., so N <= (c - 6) * 1416423 / 1000.
//
// Fewer than 8 bytes are never complete: the decoder reads 8 even for N = 0.
// Long runs of one byte value come nearest: 100 MB of one value fit in
// 101,984 bytes, 0.69 of the bound for that size.
size_t kestro_decompress_bound(const size_t srcSize) {
    constexpr std::size_t SHORTEST_COMPLETE = 2 * HEADER_SIZE;
    if (srcSize < SHORTEST_COMPLETE) return 0;
    // Past this size the formula passes the largest length anyway, and the
    // product below stays far inside 64 bits up to it.
    constexpr std::size_t SATURATED = 2000000;
    if (srcSize >= SATURATED) return MAX_LENGTH;
    const std::uint64_t bound = (std::uint64_t{srcSize} - 6) * 1416423 / 1000;
    return bound > MAX_LENGTH ? MAX_LENGTH : static_cast<size_t>(bound);
}

namespace {

// Either sink ends where the compressed data does.
template <typename Sink>
kestro_result compressTo(const Sink sink, const void* const src, const size_t srcSize, const unsigned char* const start,
                         size_t* const written) {
    MemorySource input = memorySource(static_cast<const unsigned char*>(src), srcSize);
    RangeCoder<Sink> coder{};
    FreqTree model{};
    initialise(model);
    const RunResult result = compressFile(input, sink, coder, model, static_cast<std::int32_t>(srcSize));
    if (result == RunResult::writeFailed) return KESTRO_E_DST_TOO_SMALL;
    if (result != RunResult::ok) return fromRun(result);
    set(written, static_cast<size_t>(coder.stream.next - start));
    return KESTRO_OK;
}

}  // namespace

kestro_result kestro_compress(void* const dst, const size_t dstCapacity, const void* const src, const size_t srcSize,
                              size_t* const written) {
    set(written, 0);
    if (missing(dst, dstCapacity) || missing(src, srcSize)) return KESTRO_E_MISUSE;
    // Before the overlap: a size no input can have says nothing of where
    // the source lies.
    if (srcSize > MAX_LENGTH) return KESTRO_E_SRC_TOO_LARGE;
    if (overlap(dst, dstCapacity, src, srcSize)) return KESTRO_E_MISUSE;
    auto* const start = static_cast<unsigned char*>(dst);
    // With room for the bound nothing can fill: no check per byte.
    if (dstCapacity >= kestro_compress_bound(srcSize)) return compressTo(RoomySink{start}, src, srcSize, start, written);
    return compressTo(memorySink(start, dstCapacity), src, srcSize, start, written);
}

kestro_result kestro_decompressed_size(const void* const src, const size_t srcSize, size_t* const n) {
    if (missing(src, srcSize)) return KESTRO_E_MISUSE;
    MemorySource input = memorySource(static_cast<const unsigned char*>(src), srcSize);
    std::int32_t length = 0;
    const kestro_result result = fromHeader(readHeader(input, length));
    if (result == KESTRO_OK) set(n, static_cast<size_t>(length));
    return result;
}

kestro_result kestro_decompress(void* const dst, const size_t dstCapacity, const void* const src, const size_t srcSize,
                                size_t* const written) {
    set(written, 0);
    if (bufferMisuse(dst, dstCapacity, src, srcSize)) return KESTRO_E_MISUSE;
    MemorySource input = memorySource(static_cast<const unsigned char*>(src), srcSize);
    std::int32_t n = 0;
    if (const kestro_result header = fromHeader(readHeader(input, n)); header != KESTRO_OK) return header;
    const auto length = static_cast<size_t>(n);
    if (length > dstCapacity) return KESTRO_E_DST_TOO_SMALL;
    // The decoder writes exactly N bytes, and they fit.
    RoomySink output{static_cast<unsigned char*>(dst)};
    RangeCoder<MemorySource*> coder{};
    FreqTree model{};
    initialise(model);
    const kestro_result result = fromRun(decompressFile(&input, output, coder, model, n));
    if (result == KESTRO_OK || result == KESTRO_E_TRUNCATED) set(written, length);
    return result;
}

kestro_result kestro_compress_stream(FILE* in, FILE* out, const size_t n) {
    if (!in || !out) return KESTRO_E_MISUSE;
    if (n > MAX_LENGTH) return KESTRO_E_SRC_TOO_LARGE;
    const StreamLocks locks(in, out);
    // A stream that has failed before is not trusted with a run: the failure
    // would show only at the end, or never (getc goes on reading after an
    // error).
    if (std::ferror(in)) return KESTRO_E_READ;
    if (std::ferror(out)) return KESTRO_E_WRITE;
    RangeCoder<std::FILE*> coder{};
    FreqTree model{};
    initialise(model);
    const RunResult result = compressFile(in, out, coder, model, static_cast<std::int32_t>(n));
    if (result != RunResult::ok) return fromRun(result);
    return std::fflush(out) == 0 ? KESTRO_OK : KESTRO_E_WRITE;
}

kestro_result kestro_decompress_stream(FILE* in, FILE* out, size_t* const n) {
    set(n, 0);
    if (!in || !out) return KESTRO_E_MISUSE;
    const StreamLocks locks(in, out);
    if (std::ferror(in)) return KESTRO_E_READ;
    if (std::ferror(out)) return KESTRO_E_WRITE;
    std::int32_t length = 0;
    if (const kestro_result header = fromHeader(readHeader(in, length)); header != KESTRO_OK) return header;
    set(n, static_cast<size_t>(length));
    RangeCoder<std::FILE*> coder{};
    FreqTree model{};
    initialise(model);
    const kestro_result result = fromRun(decompressFile(in, out, coder, model, length));
    if (result != KESTRO_OK && result != KESTRO_E_TRUNCATED) return result;
    return std::fflush(out) == 0 ? result : KESTRO_E_WRITE;
}

const char* kestro_result_string(const kestro_result result) {
    switch (result) {
        case KESTRO_OK: return "success";
        case KESTRO_E_DST_TOO_SMALL: return "the destination is too small for the result";
        case KESTRO_E_SRC_TOO_LARGE: return "the source is larger than 2^31 - 1 bytes";
        case KESTRO_E_TOO_SHORT: return "the compressed data is shorter than its 4-byte header";
        case KESTRO_E_BAD_HEADER: return "the compressed data's header holds a negative length";
        case KESTRO_E_TRUNCATED: return "the compressed data ended early; the output may be damaged";
        case KESTRO_E_READ: return "a read failed, or the input ended early";
        case KESTRO_E_WRITE: return "a write failed";
        case KESTRO_E_MISUSE: return "the call is outside its contract (a NULL pointer with a size, overlapping buffers)";
        case KESTRO_MORE: return "not complete yet: call again with more input or more room";
        case KESTRO_E_NO_MEMORY: return "an allocation failed";
    }
    return "not a kestro result";
}

unsigned kestro_version_number(void) { return KESTRO_VERSION_NUMBER; }

const char* kestro_version_string(void) { return KESTRO_BUILD_VERSION_STRING; }
