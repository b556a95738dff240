// SPDX-License-Identifier: MIT
// The tool's entry, on every system: the system's own entry (main on POSIX,
// wmain on Windows) calls toolMain with the arguments as the file calls of
// files.h take them (UTF-8 on Windows), and the standard streams ready for
// data (binary on Windows).
#pragma once

int toolMain(int argc, char** argv);

// The name the program was started by, without its directory (and, on
// Windows, without ".exe"): unkestro and kestrocat are kestro by other
// names.
const char* programName(const char* argv0);
