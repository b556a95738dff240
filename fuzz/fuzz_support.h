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
#include "system_streams.h"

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
// empty temporary file reads the same as an empty file would. Windows has
// neither fmemopen nor open_memstream: a temporary file of its own there.
inline std::FILE* readStream(const std::uint8_t* data, const std::size_t size) {
    if (size == 0 || !kestro_test::HAVE_MEMORY_STREAMS) {
        std::FILE* f = kestro_test::temporaryStream();
        if (size != 0) std::fwrite(data, 1, size, f);
        std::rewind(f);
        return f;
    }
    return kestro_test::memoryReadStream(data, size);
}

// A growing in-memory output; the text is complete after fclose.
struct MemoryOutput {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = kestro_test::HAVE_MEMORY_STREAMS ? kestro_test::memoryWriteStream(&buffer, &size) : kestro_test::temporaryStream();
    ~MemoryOutput() { std::free(buffer); }
    std::string close() {
        if (!kestro_test::HAVE_MEMORY_STREAMS) {
            std::string text;
            std::fflush(stream);
            std::rewind(stream);
            for (int c; (c = std::getc(stream)) != EOF;) text.push_back(static_cast<char>(c));
            std::fclose(stream);
            stream = nullptr;
            return text;
        }
        std::fclose(stream);
        stream = nullptr;
        return std::string(buffer, size);
    }
};
