// SPDX-License-Identifier: MIT
// Byte vectors through real stdio streams, and the two runs in memory, for
// the tests that drive the engine directly.
#pragma once

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "runs.h"
#include "system_streams.h"

namespace kestro_test {

using Bytes = std::vector<unsigned char>;

// A temporary stream holding the bytes, positioned at the start.
inline std::FILE* streamWith(const Bytes& bytes) {
    std::FILE* f = temporaryStream();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

// A read stream that gives the bytes, then fails every read with EIO, as a
// disk with a bad sector would (glibc's fopencookie); null where there is
// none (HAVE_FAULTY_STREAMS).
inline std::FILE* failingAfter(const Bytes& bytes) {
#if defined(_WIN32)
    (void)bytes;
    return nullptr;
#else
    struct Cookie {
        Bytes bytes;
        std::size_t at = 0;
    };
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buffer, const std::size_t size) -> ssize_t {
        Cookie& c = *static_cast<Cookie*>(cookie);
        if (c.at == c.bytes.size()) {
            errno = EIO;
            return -1;
        }
        const std::size_t n = std::min(size, c.bytes.size() - c.at);
        std::memcpy(buffer, c.bytes.data() + c.at, n);
        c.at += n;
        return static_cast<ssize_t>(n);
    };
    io.close = [](void* cookie) {
        delete static_cast<Cookie*>(cookie);
        return 0;
    };
    return fopencookie(new Cookie{bytes}, "rb", io);
#endif
}

// The size of a stream's contents.
inline long sizeOf(std::FILE* f) {
    std::fflush(f);
    std::fseek(f, 0, SEEK_END);
    return std::ftell(f);
}

// Everything the stream holds, from the start.
inline Bytes readAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    Bytes out;
    for (int c; (c = std::getc(f)) != EOF;) out.push_back(static_cast<unsigned char>(c));
    return out;
}

// Compresses the input while told that it holds n bytes.
inline RunResult compressInMemory(const Bytes& input, const std::int32_t n, Bytes& packed) {
    std::FILE* in = streamWith(input);
    std::FILE* out = temporaryStream();
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    const RunResult result = compressFile(in, out, coder, model, n);
    packed = readAll(out);
    std::fclose(out);
    std::fclose(in);
    return result;
}

// Decompresses a whole compressed file, header included; the header must be
// readable. Returns what the run reported and leaves its bytes in `bytes`.
inline RunResult decompressInMemory(const Bytes& packed, Bytes& bytes) {
    std::FILE* in = streamWith(packed);
    std::FILE* out = temporaryStream();
    std::int32_t n = 0;
    const HeaderResult header = readHeader(in, n);
    RunResult result = RunResult::readFailed;
    if (header == HeaderResult::ok) {
        RangeCoder coder{};
        FreqTree model{};
        initialise(model);
        result = decompressFile(in, out, coder, model, n);
    }
    bytes = readAll(out);
    std::fclose(out);
    std::fclose(in);
    return result;
}

// How many bytes of the file a complete decode reads, header included: what
// follows them is not its own.
inline long consumedByDecoder(const Bytes& packed) {
    std::FILE* in = streamWith(packed);
    std::FILE* out = temporaryStream();
    std::int32_t n = 0;
    long consumed = -1;
    if (readHeader(in, n) == HeaderResult::ok) {
        RangeCoder coder{};
        FreqTree model{};
        initialise(model);
        if (decompressFile(in, out, coder, model, n) == RunResult::ok) consumed = std::ftell(in);
    }
    std::fclose(out);
    std::fclose(in);
    return consumed;
}

}  // namespace kestro_test
