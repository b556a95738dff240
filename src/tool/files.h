// The tool's two files: opening and checking them before a run, and
// discarding a partial output after a failed or interrupted one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

// What a failed or interrupted run must discard: the output it opened,
// reached again through its own descriptor (a duplicate, which outlives the
// stream) so that no partial data survives under any name, a link's target
// or another hard link included, and the path that named it.
struct OutputTarget {
    int fd = -1;  // -1 until the output has been opened and truncated
    bool isRegular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    const char* path = nullptr;
};

// Uses only calls that are safe inside a signal handler. Devices and pipes
// keep what reached them; a regular file loses its data through the
// descriptor, and its name when the path still names that very file (not
// through a link, and not a file that has taken the name since).
void discardOutput(const OutputTarget& target);

// Standard input, output and error must be open before any file is: a file
// opened into a closed descriptor 1 would receive the console messages.
void reserveStandardDescriptors();

struct Files {
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    OutputTarget target;
};

// Each returns nullptr on success, else the message to fail with.

// Opens the input without blocking, so that a FIFO with no writer cannot
// hold the run inside open() before it is checked; reads block as usual.
// Compressing refuses anything but a regular file. Decompressing reads pipes
// and FIFOs, and waits for a FIFO's writer as a blocking open would.
const char* openInput(Files& files, const char* path, bool compress, struct stat& st);

// Opens the output without truncating it first, so that when it turns out to
// be the input (through any link) or standard output, it is still whole.
// From its return on, a terminating signal discards the output.
const char* openOutput(Files& files, const char* path, const struct stat& inputStat);

// The size of a regular file by seeking to its end.
const char* inputSize(std::FILE* input, std::int32_t& n);
