// SPDX-License-Identifier: MIT
// The buffer functions on arbitrary input. The first byte picks what to do
// with the rest: decode it as compressed data into a destination of some
// capacity around its N, or compress it and decode it back. Sources and
// destinations are heap blocks of exactly their size, so a read past the
// input or a write past the capacity is an overflow the sanitizer reports.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "kestro.h"

namespace {

// Decoding stays short: a random header asks for up to 2 GiB.
constexpr std::size_t MAX_CAPACITY = 1 << 16;

std::unique_ptr<unsigned char[]> exactCopy(const std::uint8_t* data, const std::size_t size) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    return copy;
}

void decodeArbitrary(const std::uint8_t choice, const std::uint8_t* data, const std::size_t size) {
    const auto src = exactCopy(data, size);
    size_t n = 0;
    const kestro_result header = kestro_decompressed_size(src.get(), size, &n);
    if (size < 4) require(header == KESTRO_E_TOO_SHORT, "a short source was not refused");
    std::size_t capacity = 0;
    if (header == KESTRO_OK) {
        switch (choice % 4) {
            case 0: capacity = n; break;
            case 1: capacity = n ? n - 1 : 0; break;
            case 2: capacity = n + choice; break;
            default: capacity = 0; break;
        }
    }
    if (capacity > MAX_CAPACITY) capacity = MAX_CAPACITY;
    std::unique_ptr<unsigned char[]> dst(new unsigned char[capacity ? capacity : 1]);
    size_t written = 77;
    const kestro_result result = kestro_decompress(dst.get(), capacity, src.get(), size, &written);
    if (header != KESTRO_OK) {
        require(result == header, "decompress and decompressed_size disagree on the header");
        require(written == 0, "written set on a refused header");
    } else if (n > capacity) {
        require(result == KESTRO_E_DST_TOO_SMALL && written == 0, "N larger than the capacity was not refused");
    } else {
        require(result == KESTRO_OK || result == KESTRO_E_TRUNCATED, "decoding failed");
        require(written == n, "not exactly N bytes written");
    }
}

void roundTrip(const std::uint8_t* data, const std::size_t size) {
    const auto src = exactCopy(data, size);
    const std::size_t bound = kestro_compress_bound(size);
    std::unique_ptr<unsigned char[]> packed(new unsigned char[bound]);
    size_t packedSize = 0;
    require(kestro_compress(packed.get(), bound, src.get(), size, &packedSize) == KESTRO_OK,
            "compressing into the bound failed");
    require(packedSize <= bound && packedSize >= 8, "the compressed size is outside [8, bound]");

    // One byte short: refused, and nothing written past the capacity.
    std::unique_ptr<unsigned char[]> shortOne(new unsigned char[packedSize - 1]);
    size_t written = 77;
    require(kestro_compress(shortOne.get(), packedSize - 1, src.get(), size, &written) == KESTRO_E_DST_TOO_SMALL,
            "a destination one byte short was accepted");
    require(written == 0, "written set on a refusal");

    const auto exactPacked = exactCopy(packed.get(), packedSize);
    std::unique_ptr<unsigned char[]> restored(new unsigned char[size ? size : 1]);
    require(kestro_decompress(restored.get(), size, exactPacked.get(), packedSize, &written) == KESTRO_OK,
            "intact data did not decode cleanly");
    require(written == size && (size == 0 || std::memcmp(restored.get(), data, size) == 0), "round trip differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, const std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        decodeArbitrary(static_cast<std::uint8_t>(data[0] >> 1), data + 1, size - 1);
    else
        roundTrip(data + 1, size - 1);
    return 0;
}
