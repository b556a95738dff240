// SPDX-License-Identifier: MIT
// What the POSIX and the Windows file layers share: the parts of files.h
// that need nothing of the system beyond the layer itself.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "messages.h"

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
