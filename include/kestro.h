/* SPDX-License-Identifier: MIT */
/* kestro: an adaptive order-0 arithmetic coder, as a C library.
 *
 * Every byte is coded by a carry-less 32-bit range coder fed by one adaptive
 * frequency model over the 256 byte values. The model starts from equal
 * counts and learns from every byte; encoder and decoder make the same
 * updates in the same order, so nothing but the length is stored beside the
 * coded bytes. The format is the kestro tool's file format, byte for byte,
 * and the same on every machine:
 *
 *   offset 0      4 bytes  N, the original length: signed 32-bit, little-endian
 *   offset 4      n bytes  the coded data
 *   offset 4 + n  4 bytes  the coder's final four bytes
 *
 * There is no magic number and NO CHECKSUM: damage inside the coded data is
 * not detected and decodes to wrong bytes of the right length. Only data that
 * ends early is recognised (KESTRO_E_TRUNCATED). Keep a checksum of your own
 * where that matters.
 *
 * Threads: the library has no global state. Every call may run concurrently
 * with any other call on other buffers or streams. A stream passed to the
 * stream functions is locked (flockfile; _lock_file on Windows) for the
 * length of the call; two
 * streams are always locked in the same order, so calls that pass the same
 * two streams the other way round never deadlock.
 *
 * Sizes are size_t; every size that comes back does so through an
 * out-parameter, and every function returns a kestro_result. Nothing is ever
 * written past a capacity given, nor read past a source size given. A call
 * outside its contract that the library can see (a NULL buffer with a
 * nonzero size or capacity, a NULL stream, source and destination that
 * overlap) returns KESTRO_E_MISUSE and touches no buffer and no stream.
 *
 * Link with -lkestro (pkg-config kestro, or find_package(kestro) in CMake).
 *
 * Windows: the buffer and incremental functions may be called from any C
 * compiler's programs through the DLL (link its import library, or make one
 * from kestro.def). The stream functions take a FILE*, which is the C
 * runtime's own object: pass one only from a program on the DLL's runtime
 * (msvcrt, as mingw-w64 builds it), never from one built on another (the
 * UCRT of current Visual C++). The static library is for mingw-w64, and a
 * program that links it defines KESTRO_STATIC first. Streams must be
 * binary: open files "rb" and "wb", and put stdin and stdout in binary mode
 * (_setmode(_fileno(stdin), _O_BINARY)) before passing them. A stream in
 * text mode turns every LF written into CR LF and stops reading at the
 * first byte 0x1A, and nothing reports either.
 */
#ifndef KESTRO_H
#define KESTRO_H

#include <stddef.h>
#include <stdio.h>

/* On Windows the same header serves the DLL and the static library: a
 * program that links the static one (mingw-w64 only) defines KESTRO_STATIC
 * before including it; every other program imports from the DLL. The DLL's
 * build defines KESTRO_BUILDING_DLL. */
#if defined(_WIN32)
#if defined(KESTRO_BUILDING_DLL)
#define KESTRO_API __declspec(dllexport)
#elif defined(KESTRO_STATIC)
#define KESTRO_API
#else
#define KESTRO_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KESTRO_API __attribute__((visibility("default")))
#else
#define KESTRO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header. A program can compare it with
 * kestro_version_number(), the version of the library it runs against: the
 * same major version is compatible. */
#define KESTRO_VERSION_MAJOR 1
#define KESTRO_VERSION_MINOR 5
#define KESTRO_VERSION_PATCH 0
#define KESTRO_VERSION_NUMBER (KESTRO_VERSION_MAJOR * 10000 + KESTRO_VERSION_MINOR * 100 + KESTRO_VERSION_PATCH)

typedef enum kestro_result {
    KESTRO_OK = 0,
    KESTRO_E_DST_TOO_SMALL,  /* the destination cannot hold the result; nothing was written past its capacity */
    KESTRO_E_SRC_TOO_LARGE,  /* more than 2^31 - 1 bytes: the header cannot hold the length */
    KESTRO_E_TOO_SHORT,      /* fewer than the 4 bytes of the header */
    KESTRO_E_BAD_HEADER,     /* a negative length: no compressor writes it */
    KESTRO_E_TRUNCATED,      /* the coded data ended early; all N defined bytes were still written */
    KESTRO_E_READ,           /* a stream read failed, or the input ended before n bytes */
    KESTRO_E_WRITE,          /* a stream write failed */
    KESTRO_E_MISUSE = 8,     /* a call outside its contract (NULL with a size, overlapping buffers); nothing was done */
    KESTRO_MORE = 9,         /* not an error: the run is not complete; call again with more input or more room */
    KESTRO_E_NO_MEMORY = 10  /* an allocation failed */
} kestro_result;

/* For kestro_encoder_new: a length that is known only at the end. */
#define KESTRO_SIZE_UNKNOWN ((size_t)-1)

/* The largest compressed size that any input of n bytes can give, header
 * and final bytes included: 3 * n + 8. A destination of this capacity never
 * makes kestro_compress fail. 0 when n > 2^31 - 1 (such an input cannot be
 * compressed); SIZE_MAX where 3 * n + 8 does not fit a size_t (32-bit
 * machines only). Never decreases as n grows up to 2^31 - 1.
 *
 * It is a proven bound, not a measured one, and loose: random data needs
 * about 1.005 * n + 8 bytes, the worst inputs we could construct about
 * 1.02 * n + 8 (1.14 * n + 8 at n = 1000, while the model still learns).
 * Where memory matters, try a smaller destination first and fall back to
 * the bound on KESTRO_E_DST_TOO_SMALL. */
KESTRO_API size_t kestro_compress_bound(size_t n);

/* The largest N that srcSize bytes of complete compressed data can hold:
 * data whose header says more cannot be complete, and decodes, if at all,
 * as data that ended early (KESTRO_E_TRUNCATED). 0 when srcSize < 8 (no
 * complete data is that short), at most 2^31 - 1; never decreases as
 * srcSize grows. About 1416 * (srcSize - 6): each coded byte narrows the
 * coder's interval by a fixed fraction at least, so it costs at least
 * 1/177 of a bit of output.
 *
 * For a caller that refuses what cannot be intact before it allocates N
 * bytes for it (a decompression bomb: ten bytes whose header says 2 GiB). */
KESTRO_API size_t kestro_decompress_bound(size_t srcSize);

/* Compresses srcSize bytes at src into dst, in the layout above.
 *
 *   dst, dstCapacity  where to write; dst may be NULL when dstCapacity is 0
 *   src, srcSize      what to compress; src may be NULL when srcSize is 0
 *   written           set to the compressed size on success, to 0 otherwise;
 *                     may be NULL
 *
 * KESTRO_OK; KESTRO_E_SRC_TOO_LARGE when srcSize > 2^31 - 1, before src is
 * read; KESTRO_E_DST_TOO_SMALL when the result does not fit dstCapacity
 * (dst then holds part of it, and nothing past dstCapacity was written);
 * KESTRO_E_MISUSE, before anything is read or written, for NULL with a
 * nonzero size or capacity, or when dst[0, dstCapacity) and src[0, srcSize)
 * overlap. */
KESTRO_API kestro_result kestro_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                                         size_t* written);

/* Reads only the header of compressed data: sets *n to N, the size that
 * kestro_decompress will write. N is whatever the data says, up to
 * 2^31 - 1: check it against your own limit before you allocate for it.
 *
 * KESTRO_OK; KESTRO_E_TOO_SHORT when srcSize < 4; KESTRO_E_BAD_HEADER when N
 * is negative; KESTRO_E_MISUSE when src is NULL and srcSize is not 0. *n is
 * set on KESTRO_OK only. */
KESTRO_API kestro_result kestro_decompressed_size(const void* src, size_t srcSize, size_t* n);

/* Decompresses the srcSize bytes at src into dst.
 *
 *   dst, dstCapacity  where to write N bytes; dst may be NULL when dstCapacity is 0
 *   src, srcSize      the compressed data
 *   written           set to N when all N bytes were written (KESTRO_OK and
 *                     KESTRO_E_TRUNCATED), to 0 otherwise; may be NULL
 *
 * The header is checked first (KESTRO_E_TOO_SHORT, KESTRO_E_BAD_HEADER),
 * then N against dstCapacity: KESTRO_E_DST_TOO_SMALL before any decoding
 * when N > dstCapacity. src is never read past srcSize: where the coded data
 * ends early, the decoder goes on as if every further byte were 0xFF, writes
 * all N bytes that this defines, and returns KESTRO_E_TRUNCATED. Bytes after
 * the coded data are ignored. Damage inside the coded data is not detected
 * (there is no checksum) and gives wrong bytes of the right length.
 * KESTRO_E_MISUSE, before anything is read or written, for NULL with a
 * nonzero size or capacity, or when dst[0, dstCapacity) and src[0, srcSize)
 * overlap. */
KESTRO_API kestro_result kestro_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                                           size_t* written);

/* Writes the header for n to out, then reads exactly n bytes from in and
 * writes them coded; the bytes that were coded are the first n that in gives,
 * nothing after them is read. Flushes out at the end; closes neither stream.
 *
 * KESTRO_OK; KESTRO_E_SRC_TOO_LARGE when n > 2^31 - 1, before anything is
 * read or written; KESTRO_E_READ when a read fails or in ends before n
 * bytes; KESTRO_E_WRITE when a write or the flush fails. A stream whose error
 * indicator is already set fails the same way, before anything is read or
 * written. A read error ends the run within one block (64 KiB) of it. On a
 * failure out holds part of a compressed stream: discard it.
 * KESTRO_E_MISUSE when in or out is NULL. */
KESTRO_API kestro_result kestro_compress_stream(FILE* in, FILE* out, size_t n);

/* Reads a header from in, then decodes its N bytes and writes them to out.
 * Reads only what the coded data needs; what follows it in the stream is
 * left unread, except for whatever the stream's own buffer took in. Flushes
 * out at the end; closes neither stream.
 *
 *   n  set to N once the header was read (0 when it could not be); may be NULL
 *
 * KESTRO_OK; KESTRO_E_TOO_SHORT, KESTRO_E_BAD_HEADER as for
 * kestro_decompressed_size; KESTRO_E_TRUNCATED when in ended before the coded
 * data did (all N bytes were still written, as kestro_decompress defines
 * them); KESTRO_E_READ when a read fails; KESTRO_E_WRITE when a write or the
 * flush fails. A stream whose error indicator is already set fails the same
 * way, before anything is read or written. A read error ends the run within
 * one block (64 KiB of output) of it, not after all N bytes. N comes from
 * the stream: up to 2^31 - 1 bytes are written, whatever in holds (compare
 * it with kestro_decompress_bound of the stream's size where that is known).
 * KESTRO_E_MISUSE when in or out is NULL. */
KESTRO_API kestro_result kestro_decompress_stream(FILE* in, FILE* out, size_t* n);

/* Data in pieces: one run in one direction, fed and drained by the caller
 * in pieces of any size, in the manner of zlib's deflate and inflate. The
 * bytes are those of kestro_compress and kestro_decompress, whatever the
 * pieces: every input and output byte is handled exactly once.
 *
 *     kestro_stream* s;
 *     if (kestro_decoder_new(&s) != KESTRO_OK) ...
 *     do {
 *         ... fill in[] (have bytes), last = nothing follows ...
 *         r = kestro_stream_code(s, out, sizeof out, &produced, in, have, &consumed, last);
 *         ... write out[0, produced), keep in[consumed, have) for the next call ...
 *     } while (r == KESTRO_MORE);
 *     kestro_stream_free(s);
 *
 * One object, one thread at a time; objects are independent of each other.
 * The object is allocated by kestro_encoder_new or kestro_decoder_new and
 * nowhere else: the coding calls allocate nothing. */
typedef struct kestro_stream kestro_stream;

/* An encoder that codes exactly n bytes (n <= 2^31 - 1, else
 * KESTRO_E_SRC_TOO_LARGE). With n = KESTRO_SIZE_UNKNOWN it codes whatever
 * it is given until `last`, up to 2^31 - 1 bytes in all (more:
 * KESTRO_E_SRC_TOO_LARGE); it then writes four zero bytes where the header
 * goes, and once the run is complete kestro_encoder_header gives the real
 * header, for a caller that can seek back to offset 0 (a file).
 *
 * KESTRO_OK with *stream set; otherwise *stream = NULL: KESTRO_E_SRC_TOO_LARGE,
 * KESTRO_E_NO_MEMORY, KESTRO_E_MISUSE when stream is NULL. */
KESTRO_API kestro_result kestro_encoder_new(kestro_stream** stream, size_t n);

/* A decoder: reads a header and decodes its N bytes. KESTRO_OK with
 * *stream set; otherwise *stream = NULL: KESTRO_E_NO_MEMORY, KESTRO_E_MISUSE
 * when stream is NULL. */
KESTRO_API kestro_result kestro_decoder_new(kestro_stream** stream);

/* Takes up to srcSize bytes from src and writes up to dstCapacity bytes to
 * dst, and sets *consumed and *produced to what it did. last nonzero says
 * that src holds the rest of the input: nothing follows it.
 *
 * KESTRO_OK: the run is complete, everything it will ever write has been
 *   written (encoder: header, coded bytes, the four final bytes; decoder:
 *   all N bytes). Later calls write nothing and return KESTRO_OK again.
 * KESTRO_MORE: it needs more input (it took all of src and last was not
 *   set) or more room (dst is full). A call with room and with input (or
 *   last) always makes progress; one that can make none returns KESTRO_MORE
 *   with both counts 0, and says so in no other way.
 *
 * The decoder consumes exactly the compressed data, never a byte past its
 * end: whatever follows it in src stays unconsumed, so the next member of a
 * concatenation, or trailing garbage, starts at src + *consumed. The encoder
 * with a known n consumes n bytes and no more.
 *
 * Errors, each final (the object keeps it; every later call returns it
 * again and does nothing):
 *   decoder  KESTRO_E_BAD_HEADER for a negative length; with last,
 *            KESTRO_E_TOO_SHORT when fewer than 4 bytes came in all, and
 *            KESTRO_E_TRUNCATED when the coded data ended early, once all
 *            N bytes that this defines (as kestro_decompress does) have been
 *            written: KESTRO_MORE until then, when room runs out.
 *   encoder  with last and fewer than n bytes given in all, KESTRO_E_READ
 *            (the input ended early); with an unknown n, more than
 *            2^31 - 1 bytes: KESTRO_E_SRC_TOO_LARGE.
 * KESTRO_E_MISUSE, and nothing changes, for a NULL stream or count pointer,
 * NULL with a nonzero size or capacity, or src and dst that overlap. */
KESTRO_API kestro_result kestro_stream_code(kestro_stream* stream, void* dst, size_t dstCapacity, size_t* produced,
                                            const void* src, size_t srcSize, size_t* consumed, int last);

/* For a decoder: N once the header is in (KESTRO_MORE before). For an
 * encoder: n, or the count so far when it was unknown. KESTRO_E_MISUSE for
 * a NULL argument. */
KESTRO_API kestro_result kestro_stream_size(const kestro_stream* stream, size_t* n);

/* For an encoder whose run is complete: the 4-byte header of what it wrote,
 * the real one also where it wrote four zero bytes (an unknown n). Write it
 * at offset 0. KESTRO_E_MISUSE, and nothing changes, on a decoder, before
 * the run is complete, or for a NULL argument. */
KESTRO_API kestro_result kestro_encoder_header(const kestro_stream* stream, unsigned char header[4]);

/* Frees the object; NULL does nothing. */
KESTRO_API void kestro_stream_free(kestro_stream* stream);

/* A fixed text for each result, distinct for each, and one for any value
 * outside the enum. Static: never freed, never changes. */
KESTRO_API const char* kestro_result_string(kestro_result result);

/* KESTRO_VERSION_NUMBER of the library that was built, and its "1.5.0"
 * form: compare them with this header's to detect a mismatch. */
KESTRO_API unsigned kestro_version_number(void);
KESTRO_API const char* kestro_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_H */
