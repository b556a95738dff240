#include "files.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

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

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the messages go. Regular files, pipes and sockets keep what is
// written to them, so an output that is standard output would have the
// banner and report in its data; a terminal or /dev/null does not.
bool isStandardOutput(const struct stat& output) {
    struct stat console {};
    if (::fstat(STDOUT_FILENO, &console) != 0 || !sameFile(output, console)) return false;
    return S_ISREG(output.st_mode) || S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode);
}

}  // namespace

void discardOutput(const OutputTarget& target) {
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
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

Failure openInput(Files& files, const char* path, const bool compress, struct stat& st) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure(ERR_OPEN, path, errno);
    const auto refuse = [fd, path](const Message& message, const int error = 0) {
        ::close(fd);
        return failure(message, path, error);
    };
    if (::fstat(fd, &st) != 0) return refuse(ERR_READ, errno);
    if (S_ISDIR(st.st_mode) || (compress && !S_ISREG(st.st_mode))) return refuse(ERR_NOT_REGULAR);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(ERR_READ, errno);
    if (S_ISFIFO(st.st_mode)) {
        // Until a writer has come, a read would see the end of the data.
        // poll() waits for it: for data, or for a writer that came and left.
        pollfd waitFor{fd, POLLIN, 0};
        while (::poll(&waitFor, 1, -1) < 0)
            if (errno != EINTR) return refuse(ERR_READ, errno);
    }
    files.input = ::fdopen(fd, "rb");
    if (!files.input) return refuse(ERR_OPEN, errno);
    // Before the first read: a buffer swapped later would drop what the
    // header read had already buffered.
    std::setvbuf(files.input, inputBuffer, _IOFBF, STREAM_BUFFER);
    return {};
}

Failure openOutput(Files& files, const char* path, const struct stat& inputStat) {
    // Created for its owner alone: the input's own bits come once the run
    // has completed. Whether it was created here decides the bits it gets
    // when the input has none to give.
    bool created = true;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_MODE);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, PRIVATE_MODE);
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
        // An existing file is made private before it gets any data; if its
        // owner is someone else the system refuses, and it stays as that
        // owner made it.
        if (!created) (void)::fchmod(fd, PRIVATE_MODE);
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
    struct stat st {};
    if (::fstat(::fileno(input), &st) != 0) return failure(ERR_SIZE, path, errno);
    if (st.st_size > INT32_MAX) return failure(ERR_TOO_LARGE, path);
    n = static_cast<std::int32_t>(st.st_size);
    return {};
}

void giveAttributes(const OutputTarget& target, const struct stat& inputStat) {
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

std::uint64_t bytesLeft(std::FILE* const input) {
    if (std::getc(input) == EOF) return 0;
    const off_t at = ::ftello(input);
    struct stat st {};
    if (at >= 0 && ::fstat(::fileno(input), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) + 1 : 1;
    // A pipe: read to its end, in the stream's own buffer's steps. A read
    // error ends the count; the warning stands either way.
    std::uint64_t count = 1;
    static char skipped[STREAM_BUFFER];
    for (std::size_t got; (got = std::fread(skipped, 1, sizeof skipped, input)) > 0;) count += got;
    return count;
}
