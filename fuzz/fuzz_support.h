// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: in-memory streams around the tool's own runs,
// and a check that stops the run loudly so the fuzzer records the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model_check.h"

inline void require(const bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline void requireModelIntact(const FreqTree& model) {
    const char* broken = modelInvariantBroken(model);
    if (broken) require(false, broken);
}

// A read stream over the bytes; fmemopen refuses a zero-sized buffer, and an
// empty tmpfile reads the same as an empty file would.
inline std::FILE* readStream(const std::uint8_t* data, const std::size_t size) {
    if (size == 0) return std::tmpfile();
    return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

// A growing in-memory output; the text is complete after fclose.
struct MemoryOutput {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    ~MemoryOutput() { std::free(buffer); }
    std::string close() {
        std::fclose(stream);
        stream = nullptr;
        return std::string(buffer, size);
    }
};
