// SPDX-License-Identifier: MIT
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages.h"
#include "signals.h"

namespace {

// Stream buffers larger than the library's default of one disk block: the
// runs still get and put one byte at a time, but the kernel is asked for data
// a sixteenth as often. Static, like everything else the run holds.
constexpr std::size_t STREAM_BUFFER = 1 << 16;
char inputBuffer[STREAM_BUFFER];
char outputBuffer[STREAM_BUFFER];

// The output while it is written, and what a program creating a file asks
// for (the umask takes its share of both).
constexpr mode_t PRIVATE_MODE = S_IRUSR | S_IWUSR;
constexpr mode_t DEFAULT_MODE = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
// The bits copied from the input: read, write and execute for its owner,
// group and others; not set-user-ID, set-group-ID or sticky, which say
// something about the input that is not true of its compressed form.
constexpr mode_t PERMISSION_BITS = S_IRWXU | S_IRWXG | S_IRWXO;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the messages go. Regular files, pipes and sockets keep what is
// written to them, so an output that is standard output would have the
// banner and report in its data; a terminal or /dev/null does not.
bool isStandardOutput(const struct stat& output) { return sameKeepingFile(STDOUT_FILENO, output); }

// Which of descriptors 0, 1 and 2 were closed when the tool started.
bool closedStandard[3] = {false, false, false};

}  // namespace

bool sameKeepingFile(const int fd, const struct stat& st) {
    struct stat other {};
    if (::fstat(fd, &other) != 0 || !sameFile(st, other)) return false;
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Read by setting it, and set back at once: the option form reads it
// before its threads start, since a thread's files made meanwhile would
// get no bits taken.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

int statusOf(const int fd, FileStatus& st) { return ::fstat(fd, &st); }

InputCount countNow(const InputCount& count) { return count; }

bool isTerminal(const int fd) { return ::isatty(fd) == 1; }

int closeDescriptor(const int fd) { return ::close(fd); }

std::int64_t positionOf(std::FILE* const stream) { return ::ftello(stream); }

int seekTo(std::FILE* const stream, const std::int64_t offset) { return ::fseeko(stream, offset, SEEK_SET); }

int seekToEnd(std::FILE* const stream) { return ::fseeko(stream, 0, SEEK_END); }

bool sameKeepingFiles(const int fd, const int otherFd) {
    struct stat st {};
    return ::fstat(otherFd, &st) == 0 && sameKeepingFile(fd, st);
}

std::int64_t standardOutputOffset() { return ::lseek(STDOUT_FILENO, 0, SEEK_CUR); }

bool closedAtStart(const int standardFd) { return standardFd >= 0 && standardFd <= 2 && closedStandard[standardFd]; }

void discardOutput(const OutputTarget& target) {
    if (target.standardStart >= 0) (void)!::ftruncate(STDOUT_FILENO, target.standardStart);
    if (target.fd < 0 || !target.isRegular) return;
    // Where the data cannot be emptied (an I/O error), the name is still
    // removed below: nothing more can be done from here.
    const int emptied = ::ftruncate(target.fd, 0);
    (void)emptied;
    struct stat st {};
    if (::lstat(target.path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == target.dev &&
        st.st_ino == target.ino)
        ::unlink(target.path);
}

void reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // The lowest free descriptor is this one, those below being open.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            closedStandard[fd] = true;
            (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
}

// A stream of its own over a duplicate of a standard descriptor, with the
// runs' buffer: the library's stdin and stdout are left as they are.
static Failure streamOver(const int standard, const char* mode, char* buffer, std::FILE*& stream, const Message& message,
                   const char* name) {
    const int fd = ::fcntl(standard, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return failure(message, name, errno);
    stream = ::fdopen(fd, mode);
    if (!stream) {
        const int error = errno;
        ::close(fd);
        return failure(message, name, error);
    }
    std::setvbuf(stream, buffer, _IOFBF, STREAM_BUFFER);
    return {};
}

namespace {

// The e form's one counted input.
CountedInput countedInput;

ssize_t readCounted(void* const cookie, char* const buffer, const std::size_t size) {
    CountedInput& counted = *static_cast<CountedInput*>(cookie);
    for (;;) {
        const ssize_t got = ::read(counted.fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) counted.count.bytes += static_cast<std::uint64_t>(got);
        if (got == 0) counted.count.ended = true;
        return got;
    }
}

int closeCounted(void* const cookie) { return ::close(static_cast<CountedInput*>(cookie)->fd); }

// Only where it stands, which is how many bytes have come: ftello then
// says how much of the input the stream's reader has taken.
int seekCounted(void* const cookie, off64_t* const position, const int whence) {
    if (whence != SEEK_CUR || *position != 0) {
        errno = ESPIPE;
        return -1;
    }
    *position = static_cast<off64_t>(static_cast<CountedInput*>(cookie)->count.bytes);
    return 0;
}

// Takes over fd, on success and on failure.
Failure countedStream(Files& files, const int fd, const char* const name) {
    const Failure f = countedStreamOver(fd, countedInput, inputBuffer, STREAM_BUFFER, files.input, name);
    if (!f) files.inputCount = countedInput.live;
    return f;
}

}  // namespace

// The count of compressed data read from something that is not a regular
// file: a stream of its own over the descriptor, whose reads the count
// sees. The run's getc still takes its bytes from the stream's buffer, so
// the cost is one call per 64 KiB read.
Failure countedStreamOver(const int fd, CountedInput& counted, char* const buffer, const std::size_t size,
                          std::FILE*& stream, const char* const name) {
    counted = CountedInput{{}, fd, &counted.count};
    const cookie_io_functions_t calls{readCounted, nullptr, seekCounted, closeCounted};
    stream = ::fopencookie(&counted, "rb", calls);
    if (!stream) {
        const int error = errno;
        ::close(fd);
        return failure(ERR_OPEN, name, error);
    }
    std::setvbuf(stream, buffer, _IOFBF, size);
    return {};
}

static Failure openStandardInput(Files& files, const bool compress, FileStatus& st) {
    const char* const name = STANDARD_INPUT;
    if (closedAtStart(STDIN_FILENO)) return failure(ERR_OPEN, name, EBADF);
    if (::fstat(STDIN_FILENO, &st) != 0) return failure(ERR_READ, name, errno);
    if (S_ISDIR(st.st_mode)) return failure(ERR_NOT_REGULAR, name);
    if (!compress && ::isatty(STDIN_FILENO)) return failure(ERR_TERMINAL_IN, name);
    if (!compress && !S_ISREG(st.st_mode)) {
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return failure(ERR_READ, name, errno);
        return countedStream(files, fd, name);
    }
    return streamOver(STDIN_FILENO, "rb", inputBuffer, files.input, ERR_READ, name);
}

Failure openInput(Files& files, const char* path, const bool compress, FileStatus& st) {
    if (isStandard(path)) return openStandardInput(files, compress, st);
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failure(ERR_OPEN, path, errno);
    const auto refuse = [fd, path](const Message& message, const int error = 0) {
        ::close(fd);
        return failure(message, path, error);
    };
    if (::fstat(fd, &st) != 0) return refuse(ERR_READ, errno);
    if (S_ISDIR(st.st_mode) || (compress && !S_ISREG(st.st_mode))) return refuse(ERR_NOT_REGULAR);
    if (::isatty(fd)) return refuse(ERR_TERMINAL_IN);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(ERR_READ, errno);
    if (S_ISFIFO(st.st_mode)) {
        // Until a writer has come, a read would see the end of the data.
        // poll() waits for it: for data, or for a writer that came and left.
        pollfd waitFor{fd, POLLIN, 0};
        while (::poll(&waitFor, 1, -1) < 0)
            if (errno != EINTR) return refuse(ERR_READ, errno);
    }
    if (!S_ISREG(st.st_mode)) return countedStream(files, fd, path);
    files.input = ::fdopen(fd, "rb");
    if (!files.input) return refuse(ERR_OPEN, errno);
    // Before the first read: a buffer swapped later would drop what the
    // header read had already buffered.
    std::setvbuf(files.input, inputBuffer, _IOFBF, STREAM_BUFFER);
    return {};
}

static Failure openStandardOutput(Files& files, const bool compress, const struct stat& inputStat) {
    const char* const name = STANDARD_OUTPUT;
    if (closedAtStart(STDOUT_FILENO)) return failure(ERR_OPEN, name, EBADF);
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return failure(ERR_OPEN, name, errno);
    if (sameFile(st, inputStat) && S_ISREG(st.st_mode)) return failure(ERR_SAME_FILE, name);
    if (compress && ::isatty(STDOUT_FILENO)) return failure(ERR_TERMINAL_OUT, name);
    return streamOver(STDOUT_FILENO, "wb", outputBuffer, files.output, ERR_OPEN, name);
}

Failure openOutput(Files& files, const char* path, const bool compress, const FileStatus& inputStat) {
    if (isStandard(path)) return openStandardOutput(files, compress, inputStat);
    // Created for its owner alone: the input's own bits come once the run
    // has completed. Whether it was created here decides the bits it gets
    // when the input has none to give.
    bool created = true;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, PRIVATE_MODE);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, PRIVATE_MODE);
    }
    if (fd < 0) return failure(ERR_OPEN, path, errno);
    const auto refuse = [fd, path](const Message& message, const int error = 0) {
        ::close(fd);
        return failure(message, path, error);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(ERR_OPEN, errno);
    if (sameFile(st, inputStat)) return refuse(ERR_SAME_FILE);
    if (isStandardOutput(st)) return refuse(ERR_OUTPUT_IS_STDOUT);
    if (compress && ::isatty(fd)) return refuse(ERR_TERMINAL_OUT);
    if (S_ISREG(st.st_mode)) {
        // Only regular files: devices and pipes are not rewritten, and runs
        // checking many files into /dev/null side by side must not block
        // each other. A file system without locks (some network and FUSE
        // ones answer ENOLCK or EOPNOTSUPP) still gets its output; only a
        // lock that another run holds refuses.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;  // from 0, length 0: the whole file, however long it grows
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES))
            return refuse(ERR_OUTPUT_BUSY);
        // An existing file is made private before it gets any data. If its
        // owner is someone else the system refuses, and it stays as that
        // owner made it: then it must not show the group or others what
        // the input hides from them.
        if (!created && ::fchmod(fd, PRIVATE_MODE) != 0 && S_ISREG(inputStat.st_mode)) {
            const mode_t readers = S_IRGRP | S_IROTH;
            if ((st.st_mode & readers & ~inputStat.st_mode) != 0 && st.st_uid != ::geteuid()) {
                static char detail[128];
                std::snprintf(detail, sizeof detail,
                              "would make private data readable by others (mode %04o, owned by another user)",
                              static_cast<unsigned>(st.st_mode & 07777));
                Failure f = refuse(ERR_OPEN);
                f.detail = detail;
                return f;
            }
        }
        if (::ftruncate(fd, 0) != 0) return refuse(ERR_OPEN, errno);
    }
    const int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (keep < 0) return refuse(ERR_OPEN, errno);
    files.output = ::fdopen(fd, "wb");
    if (!files.output) {
        const int error = errno;
        ::close(keep);
        return refuse(ERR_OPEN, error);
    }
    std::setvbuf(files.output, outputBuffer, _IOFBF, STREAM_BUFFER);
    files.target = {keep, S_ISREG(st.st_mode), st.st_dev, st.st_ino, path,
                    created ? static_cast<mode_t>(DEFAULT_MODE & ~currentUmask()) : st.st_mode & PERMISSION_BITS};
    discardOnSignal(files.target);
    return {};
}

Failure inputSize(std::FILE* input, const char* path, std::int32_t& n) {
    // The size the system keeps for the file: no seek and no position, whose
    // types are narrower than the file on a 32-bit machine.
    // Standard input may be a file that something before this run has read
    // from: its data starts where its offset is.
    struct stat st {};
    if (::fstat(::fileno(input), &st) != 0) return failure(ERR_SIZE, path, errno);
    const off_t at = ::lseek(::fileno(input), 0, SEEK_CUR);
    const off_t size = at <= 0 ? st.st_size : at < st.st_size ? st.st_size - at : 0;
    if (size > INT32_MAX) return failure(ERR_TOO_LARGE, path);
    n = static_cast<std::int32_t>(size);
    return {};
}

void giveAttributes(const OutputTarget& target, const FileStatus& inputStat) {
    if (target.fd < 0 || !target.isRegular) return;
    if (!S_ISREG(inputStat.st_mode)) {
        (void)::fchmod(target.fd, target.modeAfter);
        return;
    }
    mode_t mode = inputStat.st_mode & PERMISSION_BITS;
    struct stat now {};
    if (::fstat(target.fd, &now) == 0 && now.st_gid != inputStat.st_gid &&
        (::fchown(target.fd, static_cast<uid_t>(-1), inputStat.st_gid) != 0 ||
         ::fstat(target.fd, &now) != 0 || now.st_gid != inputStat.st_gid)) {
        // Another group than the input's: it gets no more than the input
        // gives to everyone.
        const mode_t others = (mode & S_IRWXO) << 3;
        mode = (mode & (S_IRWXU | S_IRWXO)) | (mode & S_IRWXG & others);
    }
    (void)::fchmod(target.fd, mode);
    const timespec times[2] = {inputStat.st_atim, inputStat.st_mtim};
    (void)::futimens(target.fd, times);
}

Trailing bytesLeft(std::FILE* const input) {
    if (std::getc(input) == EOF) return {};
    // A counted stream has no descriptor of its own to ask.
    const int fd = ::fileno(input) >= 0 ? ::fileno(input) : countedInput.fd;
    struct stat st {};
    const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
    if (known && S_ISREG(st.st_mode)) {
        const off_t at = ::ftello(input);
        if (at >= 0) return {st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) + 1 : 1, false};
    }
    // A pipe: read to its end, up to the limit; anything else, one buffer.
    return countRest(input, known && S_ISFIFO(st.st_mode) ? TRAILING_COUNT_LIMIT : STREAM_BUFFER);
}

bool canPatchHeader(std::FILE* const output) { return canPatchDescriptor(::fileno(output)); }

SpoolDirectory spoolDirectory() {
    const char* const dir = std::getenv("TMPDIR");
    if (!dir || !*dir) return {"/tmp", "/tmp"};
    static thread_local std::string name;
    name = std::string("TMPDIR ") + dir;
    return {dir, name.c_str()};
}

int unnamedFile(const char* const dir) {
    const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, PRIVATE_MODE);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = std::string(dir) + "/kestro-XXXXXX";
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named >= 0) ::unlink(pattern.c_str());
    return named;
}

namespace {

// Everything from `from` onto the end of `to`, counted; stops past limit.
// Through a buffer: splice(2) from a pipe into a file, which looks cheaper,
// costs four times the system time on ext4 (3.6 s against 0.8 s a GiB).
// false on an error, with errno, and readSide saying which end it was.
bool copyAll(const int from, const int to, const std::uint64_t limit, std::uint64_t& count, bool& readSide) {
    static char buffer[STREAM_BUFFER];
    while (count <= limit) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        readSide = true;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                readSide = false;
                return false;
            }
            done += put;
        }
        count += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

Failure spoolInput(Files& files, const char* const name, std::int32_t& n) {
    const SpoolDirectory where = spoolDirectory();
    const char* const dir = where.name;
    const int spool = unnamedFile(where.path);
    if (spool < 0) return failure(ERR_SPOOL, dir, errno);
    std::uint64_t count = 0;
    bool readSide = false;
    const bool copied = copyAll(::fileno(files.input), spool, INT32_MAX, count, readSide);
    const int error = errno;
    const auto refuse = [spool](const Failure& f) {
        ::close(spool);
        return f;
    };
    if (!copied && readSide) return refuse(failure(ERR_READ, name, error));
    if (!copied) return refuse(spoolFailure(dir, error, count, "TMPDIR"));
    if (count > INT32_MAX) return refuse(failure(ERR_TOO_LARGE, name));
    if (::lseek(spool, 0, SEEK_SET) != 0) return refuse(failure(ERR_SPOOL, dir, errno));
    std::FILE* const held = ::fdopen(spool, "rb");
    if (!held) return refuse(failure(ERR_SPOOL, dir, errno));
    std::fclose(files.input);
    files.input = held;
    std::setvbuf(files.input, inputBuffer, _IOFBF, STREAM_BUFFER);
    n = static_cast<std::int32_t>(count);
    return {};
}

// ---- The option form's outputs ------------------------------------------

namespace {

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int createTemporary(const std::string& final, TemporaryOutput& out) {
    out.final = final;
    std::string pattern = directoryOf(final) + "/" + TEMPORARY_PREFIX + "XXXXXX";
    // mkostemp makes it 0600 and exclusively: nobody else's file, and
    // nothing anyone else can read while it is written.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    out.temporary = pattern;
    out.fd = fd;
    return 0;
}

int syncDirectoryOf(const std::string& path) {
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    const int synced = ::fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    // Some file systems cannot sync a directory; what they keep is theirs.
    return synced == EINVAL || synced == EROFS ? 0 : synced;
}

int publishTemporary(TemporaryOutput& out, const bool replace, const bool sync) {
    int error = 0;
    if (::close(out.fd) != 0) error = errno;
    out.fd = -1;
    if (error != 0) {
        removeTemporary(out);
        return error;
    }
    if (replace) {
        if (::rename(out.temporary.c_str(), out.final.c_str()) != 0) error = errno;
    } else if (::renameat2(AT_FDCWD, out.temporary.c_str(), AT_FDCWD, out.final.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        // A file system without it: a new name that cannot replace
        // anything, then the temporary's name removed.
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            error = ::link(out.temporary.c_str(), out.final.c_str()) == 0 ? 0 : errno;
            if (error == 0) ::unlink(out.temporary.c_str());
        }
    }
    if (error != 0) {
        removeTemporary(out);
        return error;
    }
    out.temporary.clear();
    return sync ? syncDirectoryOf(out.final) : 0;
}

void removeTemporary(TemporaryOutput& out) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    if (!out.temporary.empty()) ::unlink(out.temporary.c_str());
    out.temporary.clear();
}

namespace {

ssize_t writeCounted(void* const cookie, const char* const buffer, const std::size_t size) {
    CountedOutput& counted = *static_cast<CountedOutput*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(counted.fd, buffer + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<std::size_t>(put);
    }
    counted.at += static_cast<std::int64_t>(size);
    counted.bytes = std::max(counted.bytes, static_cast<std::uint64_t>(counted.at - counted.start));
    return static_cast<ssize_t>(size);
}

int seekWriter(void* const cookie, off64_t* const position, const int whence) {
    CountedOutput& counted = *static_cast<CountedOutput*>(cookie);
    const off_t at = ::lseek(counted.fd, *position, whence);
    if (at < 0) return -1;
    counted.at = at;
    *position = at;
    return 0;
}

int closeWriter(void* const cookie) { return ::close(static_cast<CountedOutput*>(cookie)->fd); }

}  // namespace

std::FILE* countedWriter(CountedOutput& counted, char* const buffer, const std::size_t size) {
    const off_t here = ::lseek(counted.fd, 0, SEEK_CUR);
    counted.start = counted.at = here < 0 ? 0 : here;
    counted.bytes = 0;
    const cookie_io_functions_t calls{nullptr, writeCounted, seekWriter, closeWriter};
    std::FILE* const stream = ::fopencookie(&counted, "wb", calls);
    if (stream) std::setvbuf(stream, buffer, _IOFBF, size);
    return stream;
}

int closeCountedWriter(CountedOutput&, std::FILE* const stream) {
    errno = 0;
    return std::fclose(stream) == 0 ? 0 : errno ? errno : EIO;
}

// ---- The option form's paths and descriptors ----------------------------

int pathStatus(const std::string& path, const bool follow, PathStatus& st) {
    struct stat s {};
    if ((follow ? ::stat(path.c_str(), &s) : ::lstat(path.c_str(), &s)) != 0) return errno;
    using Kind = PathStatus::Kind;
    st.kind = S_ISREG(s.st_mode) ? Kind::regular : S_ISDIR(s.st_mode) ? Kind::directory
              : S_ISLNK(s.st_mode) ? Kind::link : Kind::other;
    st.dev = s.st_dev;
    st.ino = s.st_ino;
    st.size = s.st_size;
    return 0;
}

int listDirectory(const std::string& dir, std::vector<std::string>& names) {
    DIR* const d = ::opendir(dir.c_str());
    if (!d) return errno;
    errno = 0;
    for (const dirent* e; (e = ::readdir(d)) != nullptr; errno = 0) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    const int error = errno;
    ::closedir(d);
    return error;
}

bool isPathSeparator(const char c) { return c == '/'; }

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

unsigned processorCount() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

int removeName(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int openForReading(const std::string& path, const bool follow) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        pollfd waitFor{fd, POLLIN, 0};
        while (::poll(&waitFor, 1, -1) < 0 && errno == EINTR) {
        }
    }
    return fd;
}

int openInPlace(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); }

int openNothing() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

int duplicateDescriptor(const int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

std::int64_t descriptorOffset(const int fd) { return ::lseek(fd, 0, SEEK_CUR); }

bool canPatchDescriptor(const int fd) {
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
}

int truncateDescriptor(const int fd, const std::int64_t length) { return ::ftruncate(fd, length) == 0 ? 0 : errno; }

int syncDescriptor(const int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

std::FILE* streamOn(const int fd, const char* const mode) { return ::fdopen(fd, mode); }

OutputTarget regularTarget(const int fd, const mode_t modeAfter) {
    OutputTarget target;
    target.fd = fd;
    target.isRegular = true;
    target.modeAfter = modeAfter;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        target.dev = st.st_dev;
        target.ino = st.st_ino;
    }
    return target;
}
