// SPDX-License-Identifier: MIT
// The entry on POSIX systems: the arguments arrive as the bytes the shell
// gave, which is what every file call takes.
#include <cstring>

#include "../system.h"

int main(int argc, char** argv) { return toolMain(argc, argv); }

const char* programName(const char* const argv0) {
    const char* const slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}
