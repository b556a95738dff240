// SPDX-License-Identifier: MIT
// Encoding then decoding gives the input back, the decoder reads exactly the
// bytes the encoder wrote, and encoding is deterministic.
#include "fuzz_support.h"
#include "kestro.h"
#include "runs.h"

namespace {

// Compresses each input twice in memory, then decodes the first result through a read stream of
// its own. Every run gets a new coder and a freshly initialised model, so no state passes between
// them. The decoder learns the length only from the header.
std::string compress(const std::uint8_t* data, const std::size_t size) {
    std::FILE* input = readStream(data, size);
    require(input != nullptr, "no input stream");
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    MemoryOutput output;
    const RunResult result =
        compressFile(input, output.stream, coder, model, static_cast<std::int32_t>(size));
    require(result == RunResult::ok, "compressing failed");
    requireModelIntact(model);
    std::fclose(input);
    return output.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, const std::size_t size) {
    const std::string packed = compress(data, size);
    require(packed == compress(data, size), "compressing twice gave different bytes");
    require(packed.size() >= 8, "shorter than header and flush");
    // An empty input has a bound of 3 * 0 + 8 = 8, so with the check above its output must be
    // exactly 8 bytes.
    require(packed.size() <= kestro_compress_bound(size), "longer than the bound");

    std::FILE* input = readStream(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size());
    // Starts at -1, which no input size equals after the cast, so a header reported as ok without
    // setting n still fails.
    std::int32_t n = -1;
    require(readHeader(input, n) == HeaderResult::ok, "header not read back");
    require(static_cast<std::size_t>(n) == size, "header does not hold the length");
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    MemoryOutput output;
    require(decompressFile(input, output.stream, coder, model, n) == RunResult::ok,
            "intact data did not decode cleanly");
    // The position must be taken before fclose; bytes left over would pass the decoding check
    // above.
    require(std::ftell(input) == static_cast<long>(packed.size()), "not every coded byte was read");
    std::fclose(input);
    const std::string restored = output.close();
    require(restored == std::string(reinterpret_cast<const char*>(data), size), "round trip differs");
    return 0;
}
