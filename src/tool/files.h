// SPDX-License-Identifier: MIT
// The tool's two files: opening and checking them before a run, and
// discarding a partial output after a failed or interrupted one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "messages.h"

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
    // The permission bits it gets when the input has none to give (a pipe):
    // a new file's default (0666 less the umask), an existing one's own.
    mode_t modeAfter = 0;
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
    // Standard output that is a regular file, written from this offset with
    // a header still to be patched: a failure takes it back to here, since
    // what follows is of no use to anyone. -1 otherwise.
    off_t standardOutputStart = -1;
};

// "-": standard input as the first file, standard output as the second.
inline bool isStandard(const char* const path) { return path[0] == '-' && path[1] == '\0'; }

// What went wrong, for the one failure path: the message, the file it is
// about, and the system's error number when a call failed (else 0).
struct Failure {
    const Message* message = nullptr;
    const char* path = nullptr;
    int error = 0;
    const char* detail = nullptr;  // the reason in full, where a count belongs in it
    explicit operator bool() const { return message != nullptr; }
};

inline Failure failure(const Message& message, const char* path, const int error = 0) {
    return {&message, path, error, nullptr};
}

// Each returns no failure on success.

// Opens the input without blocking, so that a FIFO with no writer cannot
// hold the run inside open() before it is checked; reads block as usual.
// Compressing refuses anything but a regular file. Decompressing reads pipes
// and FIFOs, and waits for a FIFO's writer as a blocking open would.
// Standard input ("-") is taken as it is, whatever it is but a directory,
// or a terminal when compressed data would be read from it.
Failure openInput(Files& files, const char* path, bool compress, struct stat& st);

// Opens the output without truncating it first, so that when it turns out to
// be the input (through any link) or standard output, or another run is
// writing it, it is still whole. A regular file is locked (a write lock on
// the whole file, owned by the open file description: F_OFD_SETLK) before it
// is truncated, and stays locked until the run has closed it and its
// duplicate: a second run writing the same file at the same time is refused
// instead of interleaving its bytes with the first one's. On Linux these
// locks and flock(2)'s do not conflict, so a user's own `flock out kestro e
// in out` runs. While the run writes it, a regular file is readable and
// writable by its owner only, whatever it held: the input may be private.
// From its return on, a terminating signal discards the output.
//
// Standard output ("-") is written as it is, and never locked, emptied,
// removed or given attributes: the shell made it, not this run. It is
// refused when it is the input, or a terminal that compressed data would go
// to.
Failure openOutput(Files& files, const char* path, bool compress, const struct stat& inputStat);

// Whether the header can be written last, at the offset the output starts
// at: a regular file, not in append mode (whose writes all go to its end).
bool canPatchHeader(std::FILE* output);

// Standard input of unknown length, held whole in an unlinked temporary
// file ($TMPDIR, else /tmp) so that it can be coded with its length first;
// files.input is then that file, and n its length. Refused once it passes
// 2^31 - 1 bytes, and where the space runs out (the line on standard error
// says where, and how much was held), the file gone either way.
Failure spoolInput(Files& files, const char* name, std::int32_t& n);
// The directory spoolInput holds standard input in, for its messages.
const char* spoolDirectory();

// After a completed run, as gzip does: a regular output gets the input's
// permission bits (the compressed file's, for d) and its access and
// modification times. The group's bits are kept only where the output is in
// the input's group (chown to it is tried), since they would otherwise open
// the data to another group. An input with no such attributes to give (a
// pipe) leaves the output with modeAfter. A change the system refuses (an
// existing output owned by someone else) leaves the file as it is: its data
// is complete, so that is no failure.
void giveAttributes(const OutputTarget& target, const struct stat& inputStat);

// After a complete decode, how many bytes the input still holds after the
// coded data: from the file's size for a regular file, by reading to the
// end otherwise. 0 when there are none.
std::uint64_t bytesLeft(std::FILE* input);

// The size of a regular file, from the file system.
Failure inputSize(std::FILE* input, const char* path, std::int32_t& n);
