// SPDX-License-Identifier: MIT
// Decoding arbitrary bytes: no crash, no sanitizer report, and exactly N bytes
// out for any header that passes, with the model intact afterwards.
#include "fuzz_support.h"
#include "runs.h"

namespace {
// Keeps one input's run short (random headers hold huge lengths) while still
// crossing several rescales: the first comes after 4,079 bytes.
constexpr std::int32_t MAX_DECODED = 1 << 14;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, const std::size_t size) {
    std::FILE* input = readStream(data, size);
    require(input != nullptr, "no input stream");
    std::int32_t n = -1;
    const HeaderResult header = readHeader(input, n);
    if (size < 4) require(header == HeaderResult::tooShort, "a short file was not refused");
    if (header != HeaderResult::ok) {
        std::fclose(input);
        return 0;
    }
    require(n >= 0, "a negative length was accepted");
    if (n > MAX_DECODED) n = MAX_DECODED;

    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    MemoryOutput output;
    const RunResult result = decompressFile(input, output.stream, coder, model, n);
    require(result == RunResult::ok || result == RunResult::dataTruncated, "decoding failed");
    const bool readPastEnd = std::feof(input) != 0;
    require((result == RunResult::dataTruncated) == readPastEnd, "truncation misreported");
    std::fclose(input);
    require(output.close().size() == static_cast<std::size_t>(n), "not exactly N bytes written");
    requireModelIntact(model);
    return 0;
}
