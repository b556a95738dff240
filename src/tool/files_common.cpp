// SPDX-License-Identifier: MIT
// What the POSIX and the Windows file layers share: the parts of files.h
// that need nothing of the system beyond the layer itself.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "messages.h"

// In steps of the layers' stream buffers (64 KiB), so that each read is one
// refill. A read error ends the count; the warning it is for stands either
// way.
Trailing countRest(std::FILE* const input, const std::uint64_t limit) {
    Trailing left{1, false};
    static char skipped[1 << 16];
    while (left.count < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof skipped, limit - left.count));
        const std::size_t got = std::fread(skipped, 1, want, input);
        if (got == 0) return left;
        left.count += got;
    }
    left.atLeast = std::getc(input) != EOF;
    return left;
}

Failure spoolFailure(const char* const dir, const int error, const std::uint64_t held, const char* const variable) {
    static char detail[256];
    std::snprintf(detail, sizeof detail,
                  "%s after holding %llu bytes of standard input there, which needs room for all of it "
                  "(set %s to a directory with room)",
                  std::strerror(error), static_cast<unsigned long long>(held), variable);
    Failure f = failure(ERR_SPOOL, dir, error);
    f.detail = detail;
    return f;
}

bool standardOutputPrinted() {
    errno = 0;
    const bool closed = closedAtStart(STANDARD_OUTPUT_FD);
    if (!closed && std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    const int error = closed ? EBADF : errno;
    std::fprintf(stderr, "kestro: %s: %s\n", STANDARD_OUTPUT, std::strerror(error != 0 ? error : EIO));
    return false;
}

bool isTemporaryName(const char* const base) {
    const std::size_t prefix = std::strlen(TEMPORARY_PREFIX);
    return std::strncmp(base, TEMPORARY_PREFIX, prefix) == 0 && std::strlen(base) == prefix + 6;
}
