// SPDX-License-Identifier: MIT
// The incremental functions on arbitrary data cut at arbitrary points,
// against the buffer functions. The first byte picks the direction, the next
// four seed the sizes of the pieces in and the room out (from 0 to a few
// hundred bytes, so that the edges of the pieces fall everywhere); the rest
// is the data: bytes to compress, or compressed data to decode (its length
// below 8192, since a random header asks for up to 2 GiB).
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fuzz_support.h"
#include "kestro.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Result {
    kestro_result result = KESTRO_MORE;
    Bytes bytes;
    std::size_t consumed = 0;
};

// All of src through one object, in pieces whose sizes come from the seed
// (or all at once for seed 0); every piece and room a heap block of exactly
// its size, so that a read or write past it is an overflow ASan reports.
Result inPieces(kestro_stream* s, const Bytes& src, const std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto size = [&](const std::size_t cap) -> std::size_t {
        if (seed == 0) return cap;
        const auto r = static_cast<std::uint32_t>(rng());
        return r % 8 == 0 ? 0 : r % 4 == 1 ? 1 + r % 3 : r % 300;
    };
    Result out;
    long calls = 0;
    for (;;) {
        const std::size_t give = std::min(size(src.size()), src.size() - out.consumed);
        const std::size_t room = size(1 << 17);
        std::unique_ptr<unsigned char[]> in(new unsigned char[give ? give : 1]);
        if (give) std::memcpy(in.get(), src.data() + out.consumed, give);
        std::unique_ptr<unsigned char[]> dst(new unsigned char[room ? room : 1]);
        const bool last = out.consumed + give == src.size();
        size_t produced = 0;
        size_t consumed = 0;
        out.result = kestro_stream_code(s, room ? dst.get() : nullptr, room, &produced, give ? in.get() : nullptr, give,
                                        &consumed, last);
        require(produced <= room && consumed <= give, "a count past the piece");
        out.bytes.insert(out.bytes.end(), dst.get(), dst.get() + produced);
        out.consumed += consumed;
        if (out.result != KESTRO_MORE) return out;
        if (room > 0 && (give > 0 || last)) {
            require(produced + consumed > 0, "a call with room and input made no progress");
            require(++calls < 10000000, "the run does not end");
        }
    }
}

void encodeBoth(const Bytes& data, const std::uint32_t seed) {
    Bytes whole(kestro_compress_bound(data.size()));
    size_t size = 0;
    require(kestro_compress(whole.data(), whole.size(), data.data(), data.size(), &size) == KESTRO_OK,
            "kestro_compress failed");
    whole.resize(size);
    kestro_stream* s = nullptr;
    require(kestro_encoder_new(&s, seed & 1 ? KESTRO_SIZE_UNKNOWN : data.size()) == KESTRO_OK, "no encoder");
    Result r = inPieces(s, data, seed);
    require(r.result == KESTRO_OK, "the encoder failed");
    require(r.consumed == data.size(), "the encoder did not take every byte");
    unsigned char header[4];
    require(kestro_encoder_header(s, header) == KESTRO_OK, "no header");
    if (seed & 1) std::memcpy(r.bytes.data(), header, 4);
    require(r.bytes == whole, "the encoder's bytes differ from kestro_compress's");
    kestro_stream_free(s);
}

void decodeBoth(Bytes data, const std::uint32_t seed) {
    // N below 8192: past the first rescale, and quick enough for many runs.
    if (data.size() >= 4) {
        data[1] &= 0x1F;
        data[2] = data[3] = 0;
    }
    size_t n = 0;
    Bytes whole;
    kestro_result expected = kestro_decompressed_size(data.data(), data.size(), &n);
    if (expected == KESTRO_OK) {
        whole.resize(n);
        size_t written = 0;
        expected = kestro_decompress(whole.data(), n, data.data(), data.size(), &written);
    }
    // The same data in one piece says where the compressed data ends.
    kestro_stream* one = nullptr;
    require(kestro_decoder_new(&one) == KESTRO_OK, "no decoder");
    const Result once = inPieces(one, data, 0);
    kestro_stream_free(one);
    kestro_stream* s = nullptr;
    require(kestro_decoder_new(&s) == KESTRO_OK, "no decoder");
    const Result r = inPieces(s, data, seed);
    kestro_stream_free(s);
    require(r.result == expected && once.result == expected, "the decoder's result differs from kestro_decompress's");
    require(r.consumed == once.consumed, "the pieces changed what was consumed");
    if (expected == KESTRO_OK || expected == KESTRO_E_TRUNCATED) {
        require(r.bytes == whole, "the decoder's bytes differ from kestro_decompress's");
        require(expected == KESTRO_E_TRUNCATED ? r.consumed == data.size() : r.consumed <= data.size(),
                "truncated data was not consumed whole");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, const std::size_t size) {
    if (size < 5) return 0;
    const std::uint32_t seed = std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]} << 16 |
                               std::uint32_t{data[4]} << 24;
    const Bytes payload(data + 5, data + size);
    if (data[0] & 1)
        decodeBoth(payload, seed);
    else
        encodeBoth(payload, seed);
    return 0;
}
