// SPDX-License-Identifier: MIT
// The tool's two files: opening and checking them before a run, and
// discarding a partial output after a failed or interrupted one.
//
// This is the tool's system layer: files.cpp on POSIX systems, and
// windows/files.cpp beside it, behind this one header. Descriptors are the C
// runtime's on both (0, 1 and 2 the standard ones); names are the bytes the
// entry gave (UTF-8 on Windows).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "messages.h"

// What the system says of an open file: its kind (S_ISREG and the others
// on st_mode), its size, its times. Windows' 64-bit form: its default
// struct stat says 10 bytes for a file of 4 GiB and 10.
#if defined(_WIN32)
using FileStatus = struct _stat64;
#else
using FileStatus = struct stat;
#endif
// The standard descriptors, on every system.
constexpr int STANDARD_INPUT_FD = 0;
constexpr int STANDARD_OUTPUT_FD = 1;
constexpr int STANDARD_ERROR_FD = 2;

// 0, or -1 with errno.
int statusOf(int fd, FileStatus& st);
int closeDescriptor(int fd);
// A stream's position in 64 bits, and a seek to one: -1 and nonzero with
// errno on failure.
std::int64_t positionOf(std::FILE* stream);
int seekTo(std::FILE* stream, std::int64_t offset);
int seekToEnd(std::FILE* stream);

// Whether fd is a terminal (a console, on Windows): the opened file is
// asked, whatever its name.
bool isTerminal(int fd);

// What a failed or interrupted run must discard: the output it opened,
// reached again through its own descriptor (a duplicate, which outlives the
// stream) so that no partial data survives under any name, a link's target
// or another hard link included, and the path that named it.
struct OutputTarget {
    int fd = -1;  // -1 until the output has been opened and truncated
    bool isRegular = false;
    // Which file it is: the device and inode (on Windows, the volume's
    // serial number and the file's index).
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    const char* path = nullptr;
    // The permission bits it gets when the input has none to give (a pipe):
    // a new file's default (0666 less the umask), an existing one's own.
    mode_t modeAfter = 0;
    // Standard output that is a regular file, written from this offset with
    // a header still to be patched: discarding takes it back to here, since
    // what follows is of no use to anyone. -1 otherwise.
    std::int64_t standardStart = -1;
};

// Uses only calls that are safe inside a signal handler. Devices and pipes
// keep what reached them; a regular file loses its data through the
// descriptor, and its name when the path still names that very file (not
// through a link, and not a file that has taken the name since). A standard
// output with a header still to patch goes back to where the run found it.
void discardOutput(const OutputTarget& target);

// Standard input, output and error must be open before any file is: a file
// opened into a closed descriptor 1 would receive the console messages. A
// descriptor found closed gets /dev/null, and is remembered: "-" for it is
// a failure (EBADF), not an empty input or an output that keeps nothing.
void reserveStandardDescriptors();
bool closedAtStart(int standardFd);

// Where standard output is the product (help, a version line, a listing,
// a filter's data), a console that cannot take it is a failure, as a full
// disk is for a run: flushes it, and otherwise says why on standard error
// ("kestro: standard output: ...", EBADF where it was closed at start).
bool standardOutputPrinted();

// Whether the open file behind fd is the one st describes and keeps what is
// written to it (a regular file, a pipe, a socket): a console there would
// put its messages into the data. A terminal or /dev/null keeps nothing.
bool sameKeepingFile(int fd, const struct stat& st);
// The same for two open descriptors: whether what is written to one shows
// in what the other keeps.
bool sameKeepingFiles(int fd, int otherFd);

// Where a regular standard output stands, to take it back there; -1 where
// it cannot seek.
std::int64_t standardOutputOffset();

// Compressed data from something that is not a regular file has no size to
// check its header against before the run: the bytes are counted as they
// arrive, and the count is the input's size once its end has been seen.
struct InputCount {
    std::uint64_t bytes = 0;
    bool ended = false;
};
// The count as it stands: where another thread keeps it (Windows), a copy
// taken safely.
InputCount countNow(const InputCount& count);


struct Files {
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    OutputTarget target;
    // Set when the input is counted as it is read (see InputCount).
    const InputCount* inputCount = nullptr;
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
// and FIFOs, and waits for a FIFO's writer as a blocking open would; it
// refuses a terminal, whatever its name. Standard input ("-") is taken as it
// is, whatever it is but a directory, or a terminal when compressed data
// would be read from it. Compressed data that is not a regular file is
// counted as it is read (files.inputCount).
Failure openInput(Files& files, const char* path, bool compress, FileStatus& st);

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
// Compressed data is not written to a terminal, whatever its name. An
// existing file that this user cannot make private (another user owns it)
// is refused before it is truncated when its bits would let its group or
// others read what the input does not let them.
//
// Standard output ("-") is written as it is, and never locked, emptied,
// removed or given attributes: the shell made it, not this run. It is
// refused when it is the input, or a terminal that compressed data would go
// to.
Failure openOutput(Files& files, const char* path, bool compress, const FileStatus& inputStat);

// Whether the header can be written last, at the offset the output starts
// at: a regular file, not in append mode (whose writes all go to its end).
bool canPatchHeader(std::FILE* output);

// Standard input of unknown length, held whole in an unlinked temporary
// file ($TMPDIR, else /tmp) so that it can be coded with its length first;
// files.input is then that file, and n its length. Refused once it passes
// 2^31 - 1 bytes, and where the space runs out (the line on standard error
// says where, and how much was held), the file gone either way.
Failure spoolInput(Files& files, const char* name, std::int32_t& n);
// Its failure to write there, after holding `held` bytes: what the line
// says, and which variable chooses another directory (files_common.cpp).
Failure spoolFailure(const char* dir, int error, std::uint64_t held, const char* variable);

// The directory standard input is held in ($TMPDIR, else /tmp), and how the
// messages name it: "TMPDIR DIR" where the environment chose it, so that the
// user sees what to change.
struct SpoolDirectory {
    const char* path;
    const char* name;
};
SpoolDirectory spoolDirectory();
// A file in dir that has no name: it vanishes with its last descriptor,
// whatever ends the run. -1 with errno when none can be made.
int unnamedFile(const char* dir);

// After a completed run, as gzip does: a regular output gets the input's
// permission bits (the compressed file's, for d) and its access and
// modification times. The group's bits are kept only where the output is in
// the input's group (chown to it is tried), since they would otherwise open
// the data to another group. An input with no such attributes to give (a
// pipe) leaves the output with modeAfter. A change the system refuses (an
// existing output owned by someone else) leaves the file as it is: its data
// is complete, so that is no failure.
void giveAttributes(const OutputTarget& target, const FileStatus& inputStat);

// After a complete decode, how many bytes the input still holds after the
// coded data: from the file's size for a regular file, by reading to the end
// of a pipe. Reading stops after 64 MiB, and after one buffer from
// anything else (a device such as /dev/zero has no end): then `atLeast` is
// set and the count is a lower bound. 0 when there are none.
struct Trailing {
    std::uint64_t count = 0;
    bool atLeast = false;
};
Trailing bytesLeft(std::FILE* input);
// Where counting bytes after the coded data stops, for a pipe: far more than
// any accident of joining leaves, and reached in a fraction of a second.
// Beyond it the warning says "at least".
constexpr std::uint64_t TRAILING_COUNT_LIMIT = std::uint64_t{64} << 20;
// The part both systems share: with one byte after the data already read,
// counts the rest up to limit bytes in all, one more byte saying whether
// there is more than that (files_common.cpp).
Trailing countRest(std::FILE* input, std::uint64_t limit);

// The size of a regular file, from the file system.
Failure inputSize(std::FILE* input, const char* path, std::int32_t& n);

// A stream over a descriptor whose reads are counted (see InputCount); the
// stream closes the descriptor. Each stream has its own, so that runs on
// several threads count apart.
struct CountedInput {
    InputCount count;
    int fd = -1;
    // The count to watch: this one's, or where another thread counts
    // (Windows), one of that thread's own, which outlives the stream.
    const InputCount* live = nullptr;
};
// Takes over fd, on success and on failure; the stream reads through
// buffer, of size bytes.
Failure countedStreamOver(int fd, CountedInput& counted, char* buffer, std::size_t size, std::FILE*& stream,
                          const char* name);

// ---- The option form's outputs ------------------------------------------
//
// A regular output is written to a new temporary file in its own
// directory, created exclusively and private, and moved onto its name only
// once it is complete: a crash, SIGKILL or an out-of-memory kill leaves at
// most the temporary, never a partial file under the final name.

// The temporary's name: short, so that long names still fit the 255 bytes
// of a directory entry, and starting with a dot.
constexpr const char* TEMPORARY_PREFIX = ".kestro.";
// Whether a directory entry is one of the tool's own temporaries
// (TEMPORARY_PREFIX and six characters of mkstemp's).
bool isTemporaryName(const char* base);

struct TemporaryOutput {
    std::string final;      // the name it gets
    std::string temporary;  // where it is written
    int fd = -1;
};

// Creates the temporary beside `final`. 0, or the errno.
int createTemporary(const std::string& final, TemporaryOutput& out);

// Moves a complete temporary onto its name, and closes its descriptor.
// Without replace, a file at the name stays as it is, also one that
// appeared while the run wrote (renameat2's RENAME_NOREPLACE, else link and
// unlink; on Windows a rename that may not replace): EEXIST. With replace, a
// symbolic or hard link there is replaced, never written through. With
// sync, the directory reaches the disk after the move (syncDescriptor takes
// the data there before it). 0, or the errno; the temporary is removed on
// failure.
int publishTemporary(TemporaryOutput& out, bool replace, bool sync);

// Removes a temporary that will not be used; its descriptor too.
void removeTemporary(TemporaryOutput& out);

// fsync of the directory that holds path: what makes a new name, or a
// removed one, survive a power cut. 0, or the errno.
int syncDirectoryOf(const std::string& path);

// A stream that writes to fd and counts the bytes it adds (a header written
// again over its place counts once), and can seek, for that header where fd
// can. Closing it (closeCountedWriter) closes fd; bytes is then the count.
struct CountedOutput {
    int fd = -1;
    std::uint64_t bytes = 0;
    std::int64_t start = 0, at = 0;  // where it began, and where it stands
    // Where another thread writes to fd (Windows, for what cannot seek):
    // that thread, and the error it met, which the stream sees only as a
    // broken pipe.
    void* writer = nullptr;
    int writerError = 0;
};
std::FILE* countedWriter(CountedOutput& counted, char* buffer, std::size_t size);
// fclose, and the end of the count. 0, or the errno.
int closeCountedWriter(CountedOutput& counted, std::FILE* stream);

// ---- The option form's paths and descriptors ----------------------------
//
// What the option form asks of the system beyond the files of one run:
// what a path names, a directory's names, descriptors opened and
// duplicated. Descriptors are closed on exec and, on Windows, binary.

// What a path names, without opening it for its data.
struct PathStatus {
    enum class Kind { regular, directory, link, other };
    Kind kind = Kind::other;
    std::uint64_t dev = 0, ino = 0;  // which file (on Windows, the volume's serial and the file's index)
    std::int64_t size = 0;           // a regular file's
};
// follow: what a symbolic link names (stat), else the link (lstat). 0, or
// the errno.
int pathStatus(const std::string& path, bool follow, PathStatus& st);
// The names in dir but "." and "..", in no particular order. 0, or the errno.
int listDirectory(const std::string& dir, std::vector<std::string>& names);
// Whether c separates a path's names: '/', and on Windows a backslash too.
bool isPathSeparator(char c);
// The path of name in dir.
std::string joinPath(const std::string& dir, const std::string& name);
// The processors this process may run on, at least 1.
unsigned processorCount();
// The permission bits a new file does not get (0 where there are none).
mode_t currentUmask();
// Removes a name (a link given is removed as a link). 0, or the errno.
int removeName(const std::string& path);

// An input by its name, opened without waiting (a FIFO with no writer
// cannot hold the open), then waiting for a FIFO's writer as a blocking open
// would. Without follow, a symbolic link is refused with ELOOP. The
// descriptor, or -1 with errno.
int openForReading(const std::string& path, bool follow);
// A device or FIFO to write as it is. The descriptor, or -1 with errno.
int openInPlace(const std::string& path);
// Where written data is thrown away (/dev/null, NUL).
int openNothing();
// A duplicate of fd above the standard ones. The descriptor, or -1 with errno.
int duplicateDescriptor(int fd);
// Where fd stands; -1 where it cannot seek.
std::int64_t descriptorOffset(int fd);
// Whether fd is a regular file whose header can be written last, where it
// was: not in append mode (on Windows, not standard output, whose mode
// cannot be told: cmd's >> appends).
bool canPatchDescriptor(int fd);
// 0, or the errno.
int truncateDescriptor(int fd, std::int64_t length);
// The file's data on the disk (fsync). 0, or the errno.
int syncDescriptor(int fd);
// A stream over fd, which it then owns; mode as fopen's. Null with errno.
std::FILE* streamOn(int fd, const char* mode);
// The target a regular output fd is discarded or finished as.
OutputTarget regularTarget(int fd, mode_t modeAfter);
