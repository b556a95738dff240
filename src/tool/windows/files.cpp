// SPDX-License-Identifier: MIT
// The tool's files on Windows: the same contract as files.h states for
// POSIX, kept through Windows' own means.
//
//  * Files are opened with CreateFileW, from the UTF-8 names the entry
//    gives, and then handed to the C runtime (_open_osfhandle) as binary
//    descriptors: every byte is the data's, none is translated.
//  * Which file a handle is, is its volume's serial number and the file's
//    index (GetFileInformationByHandle): the C runtime's st_ino is always 0,
//    so stat() would call any two files of a drive the same.
//  * The output is locked by its share mode: while a run writes it, nothing
//    else may open it for writing (another run is refused as busy).
//  * A partial output is removed through its own handle (delete on close,
//    FileDispositionInfo): whatever name reached it, and whatever took that
//    name since, only the file this run wrote goes.
//  * Permission bits are not copied: Windows has none, and a new file takes
//    its directory's access rules. The times are.
//  * A console is a terminal (GetConsoleMode); NUL is not, whatever
//    _isatty says.
#include "../files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../messages.h"
#include "../signals.h"
#include "wide.h"

namespace {

// As on POSIX: far more than any accident of joining leaves, then "at least".
constexpr std::uint64_t TRAILING_COUNT_LIMIT = std::uint64_t{64} << 20;

// The runs' stream buffers, as on POSIX.
constexpr std::size_t STREAM_BUFFER = 1 << 16;
char inputBuffer[STREAM_BUFFER];
char outputBuffer[STREAM_BUFFER];

bool closedStandard[3] = {false, false, false};

HANDLE handleOf(const int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Which file a handle is; false for what has no such identity (a console,
// NUL, and pipes, which a run never writes twice).
struct Identity {
    std::uint64_t volume = 0, index = 0;
};
bool identityOf(const HANDLE h, Identity& id) {
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}
bool sameIdentity(const Identity& a, const Identity& b) { return a.volume == b.volume && a.index == b.index; }

// The input of this run, for the checks on its output.
Identity inputIdentity;
bool inputHasIdentity = false;
enum class Kind { regular, directory, pipe, console, device };
Kind inputKind = Kind::regular;

Kind kindOf(const HANDLE h) {
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION info{};
            if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                return Kind::directory;
            return Kind::regular;
        }
        case FILE_TYPE_PIPE: return Kind::pipe;
        case FILE_TYPE_CHAR: {
            DWORD mode = 0;
            return GetConsoleMode(h, &mode) ? Kind::console : Kind::device;
        }
        default: return Kind::device;
    }
}

// The status a run needs: the kind as st_mode has it, the size, the times.
void fillStatus(const HANDLE h, const Kind kind, FileStatus& st) {
    st = FileStatus{};
    switch (kind) {
        case Kind::regular: st.st_mode = _S_IFREG; break;
        case Kind::directory: st.st_mode = _S_IFDIR; break;
        case Kind::pipe: st.st_mode = _S_IFIFO; break;
        case Kind::console:
        case Kind::device: st.st_mode = _S_IFCHR; break;
    }
    if (kind != Kind::regular) return;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size)) st.st_size = size.QuadPart;
    FILETIME access{}, write{};
    if (GetFileTime(h, nullptr, &access, &write)) {
        // 100 ns steps since 1601 to seconds since 1970.
        const auto seconds = [](const FILETIME& t) {
            const std::uint64_t ticks = (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
            return static_cast<__time64_t>(ticks / 10000000u) - 11644473600LL;
        };
        st.st_atime = seconds(access);
        st.st_mtime = seconds(write);
    }
}

Failure lastFailure(const Message& message, const char* const path) {
    return failure(message, path, errnoOf(GetLastError()));
}

// A binary descriptor and stream over a handle, which they then own.
std::FILE* streamOver(const HANDLE h, const bool write, char* const buffer, int& fdOut) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (write ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* const stream = _fdopen(fd, write ? "wb" : "rb");
    if (!stream) {
        _close(fd);
        return nullptr;
    }
    std::setvbuf(stream, buffer, _IOFBF, STREAM_BUFFER);
    fdOut = fd;
    return stream;
}

// A stream of its own over a standard descriptor's duplicate, in binary
// mode whatever the standard one is in (its text mode serves the messages).
Failure standardStream(const int standard, const bool write, char* const buffer, std::FILE*& stream,
                       const Message& message, const char* const name) {
    const int fd = _dup(standard);
    if (fd < 0) return failure(message, name, errno);
    _setmode(fd, _O_BINARY);
    stream = _fdopen(fd, write ? "wb" : "rb");
    if (!stream) {
        const int error = errno;
        _close(fd);
        return failure(message, name, error);
    }
    std::setvbuf(stream, buffer, _IOFBF, STREAM_BUFFER);
    return {};
}

// ---- Compressed data that is not a regular file, counted as it comes ----
//
// Windows has no stream with a reader of the program's own (fopencookie):
// a thread reads the source, counts it and passes it on through an
// anonymous pipe whose reading end is the run's stream. The count runs
// ahead of the decoder by what the pipe holds, which is no harm: what the
// checks want is the source's total, known once its end has been seen.
struct Pump {
    HANDLE source = INVALID_HANDLE_VALUE;
    HANDLE sink = INVALID_HANDLE_VALUE;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> ended{false};
};
Pump pump;
InputCount pumpCount;  // stands for the pump's count, read through countNow()

DWORD WINAPI runPump(void*) {
    static char buffer[STREAM_BUFFER];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pump.source, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        pump.bytes.fetch_add(got, std::memory_order_relaxed);
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!WriteFile(pump.sink, buffer + done, got - done, &put, nullptr)) {
                pump.ended.store(true, std::memory_order_release);
                CloseHandle(pump.sink);
                return 0;
            }
            done += put;
        }
    }
    pump.ended.store(true, std::memory_order_release);
    CloseHandle(pump.sink);  // the reader sees the end
    return 0;
}

Failure countedStream(Files& files, const HANDLE source, const char* const name) {
    HANDLE readEnd = INVALID_HANDLE_VALUE, writeEnd = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, STREAM_BUFFER)) return lastFailure(ERR_OPEN, name);
    pump.source = source;
    pump.sink = writeEnd;
    HANDLE thread = CreateThread(nullptr, 0, runPump, nullptr, 0, nullptr);
    if (!thread) {
        const Failure f = lastFailure(ERR_OPEN, name);
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return f;
    }
    CloseHandle(thread);
    int fd = -1;
    files.input = streamOver(readEnd, false, inputBuffer, fd);
    if (!files.input) return failure(ERR_OPEN, name, errno);
    files.inputCount = &pumpCount;
    return {};
}

}  // namespace

InputCount countNow(const InputCount& count) {
    if (&count != &pumpCount) return count;
    // The total only once the end has been seen: acquire, after the count.
    const bool ended = pump.ended.load(std::memory_order_acquire);
    return {pump.bytes.load(std::memory_order_relaxed), ended};
}

int statusOf(const int fd, FileStatus& st) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    fillStatus(h, kindOf(h), st);
    return 0;
}

bool isTerminal(const int fd) {
    DWORD mode = 0;
    return GetConsoleMode(handleOf(fd), &mode) != 0;
}

int closeDescriptor(const int fd) { return _close(fd); }

std::int64_t positionOf(std::FILE* const stream) { return _ftelli64(stream); }

int seekTo(std::FILE* const stream, const std::int64_t offset) { return _fseeki64(stream, offset, SEEK_SET); }

bool sameKeepingFiles(const int fd, const int otherFd) {
    const HANDLE a = handleOf(fd), b = handleOf(otherFd);
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return false;
    Identity x, y;
    if (identityOf(a, x) && identityOf(b, y)) return sameIdentity(x, y);
    // A pipe has no index: two handles of one pipe (2>&1) are one object,
    // which Windows 10 can tell (CompareObjectHandles); before it, the
    // messages go where they were sent.
    if (GetFileType(a) != FILE_TYPE_PIPE || GetFileType(b) != FILE_TYPE_PIPE) return false;
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    static const auto compare = reinterpret_cast<Compare>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    return compare && compare(a, b);
}

std::int64_t standardOutputOffset() { return _lseeki64(STANDARD_OUTPUT_FD, 0, SEEK_CUR); }

bool closedAtStart(const int standardFd) { return standardFd >= 0 && standardFd <= 2 && closedStandard[standardFd]; }

bool standardOutputPrinted() {
    errno = 0;
    const bool closed = closedAtStart(STANDARD_OUTPUT_FD);
    if (!closed && std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    const int error = closed ? EBADF : errno;
    std::fprintf(stderr, "kestro: %s: %s\n", STANDARD_OUTPUT, std::strerror(error != 0 ? error : EIO));
    return false;
}

void reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // A program started without a console or redirection has no handle
        // there (-2): NUL takes its place, and "-" for it is a failure.
        if (_get_osfhandle(fd) < 0) {
            closedStandard[fd] = true;
            const int null = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
            if (null >= 0 && null != fd) {
                _dup2(null, fd);
                _close(null);
            }
        }
    }
}

void discardOutput(const OutputTarget& target) {
    if (target.standardStart >= 0) (void)_chsize_s(STANDARD_OUTPUT_FD, target.standardStart);
    if (target.fd < 0 || !target.isRegular) return;
    const HANDLE h = handleOf(target.fd);
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) SetEndOfFile(h);
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
}

static Failure openStandardInput(Files& files, const bool compress, FileStatus& st) {
    const char* const name = STANDARD_INPUT;
    if (closedAtStart(STANDARD_INPUT_FD)) return failure(ERR_OPEN, name, EBADF);
    const HANDLE h = handleOf(STANDARD_INPUT_FD);
    const Kind kind = kindOf(h);
    fillStatus(h, kind, st);
    inputKind = kind;
    inputHasIdentity = identityOf(h, inputIdentity);
    if (kind == Kind::directory) return failure(ERR_NOT_REGULAR, name);
    if (!compress && kind == Kind::console) return failure(ERR_TERMINAL_IN, name);
    if (!compress && kind != Kind::regular) {
        HANDLE mine = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return lastFailure(ERR_READ, name);
        return countedStream(files, mine, name);
    }
    return standardStream(STANDARD_INPUT_FD, false, inputBuffer, files.input, ERR_READ, name);
}

Failure openInput(Files& files, const char* path, const bool compress, FileStatus& st) {
    if (isStandard(path)) return openStandardInput(files, compress, st);
    const std::wstring wide = widened(path);
    // Backup semantics: a directory opens too, to be refused as one.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastFailure(ERR_OPEN, path);
    const auto refuse = [h, path](const Message& message, const int error = 0) {
        CloseHandle(h);
        return failure(message, path, error);
    };
    const Kind kind = kindOf(h);
    fillStatus(h, kind, st);
    inputKind = kind;
    inputHasIdentity = identityOf(h, inputIdentity);
    if (kind == Kind::directory || (compress && kind != Kind::regular)) return refuse(ERR_NOT_REGULAR);
    if (kind == Kind::console) return refuse(ERR_TERMINAL_IN);
    if (kind != Kind::regular) return countedStream(files, h, path);
    int fd = -1;
    files.input = streamOver(h, false, inputBuffer, fd);
    if (!files.input) return failure(ERR_OPEN, path, errno);
    return {};
}

static Failure openStandardOutput(Files& files, const bool compress) {
    const char* const name = STANDARD_OUTPUT;
    if (closedAtStart(STANDARD_OUTPUT_FD)) return failure(ERR_OPEN, name, EBADF);
    const HANDLE h = handleOf(STANDARD_OUTPUT_FD);
    Identity id;
    if (inputHasIdentity && identityOf(h, id) && sameIdentity(id, inputIdentity)) return failure(ERR_SAME_FILE, name);
    if (compress && kindOf(h) == Kind::console) return failure(ERR_TERMINAL_OUT, name);
    return standardStream(STANDARD_OUTPUT_FD, true, outputBuffer, files.output, ERR_OPEN, name);
}

Failure openOutput(Files& files, const char* path, const bool compress, const FileStatus&) {
    if (isStandard(path)) return openStandardOutput(files, compress);
    const std::wstring wide = widened(path);
    // Other readers are welcome; other writers are not, for as long as this
    // handle is open (its duplicate included): that is the lock.
    const DWORD access = GENERIC_WRITE | DELETE;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
        // Busy, or the input itself (open for reading here, without leave to
        // delete): opened again with leave only to read it, to tell which.
        const HANDLE look = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        Identity id;
        const bool same = look != INVALID_HANDLE_VALUE && inputHasIdentity && identityOf(look, id) &&
                          sameIdentity(id, inputIdentity);
        if (look != INVALID_HANDLE_VALUE) CloseHandle(look);
        return failure(same ? ERR_SAME_FILE : ERR_OUTPUT_BUSY, path);
    }
    if (h == INVALID_HANDLE_VALUE) {
        // A directory is refused for what it is, as POSIX's open() says.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return failure(ERR_OPEN, path, EISDIR);
        return failure(ERR_OPEN, path, errnoOf(error));
    }
    const auto refuse = [h, path](const Message& message, const int error = 0) {
        CloseHandle(h);
        return failure(message, path, error);
    };
    const Kind kind = kindOf(h);
    Identity id;
    const bool hasIdentity = identityOf(h, id);
    if (hasIdentity && inputHasIdentity && sameIdentity(id, inputIdentity)) return refuse(ERR_SAME_FILE);
    if (Identity out; hasIdentity && identityOf(handleOf(STANDARD_OUTPUT_FD), out) && sameIdentity(id, out))
        return refuse(ERR_OUTPUT_IS_STDOUT);
    if (compress && kind == Kind::console) return refuse(ERR_TERMINAL_OUT);
    if (kind == Kind::directory) return refuse(ERR_OPEN, EISDIR);
    if (kind == Kind::regular) {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
            return refuse(ERR_OPEN, errnoOf(GetLastError()));
    }
    int fd = -1;
    files.output = streamOver(h, true, outputBuffer, fd);
    if (!files.output) return failure(ERR_OPEN, path, errno);
    const int keep = _dup(fd);
    if (keep < 0) return failure(ERR_OPEN, path, errno);
    files.target = {keep, kind == Kind::regular, id.volume, id.index, path, 0};
    discardOnSignal(files.target);
    return {};
}

Failure inputSize(std::FILE* input, const char* path, std::int32_t& n) {
    const int fd = _fileno(input);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(fd), &size)) return lastFailure(ERR_SIZE, path);
    // Standard input may be a file that something before this run has read
    // from: its data starts where its offset is.
    const std::int64_t at = _lseeki64(fd, 0, SEEK_CUR);
    const std::int64_t total = size.QuadPart;
    const std::int64_t left = at <= 0 ? total : at < total ? total - at : 0;
    if (left > INT32_MAX) return failure(ERR_TOO_LARGE, path);
    n = static_cast<std::int32_t>(left);
    return {};
}

void giveAttributes(const OutputTarget& target, const FileStatus& inputStat) {
    if (target.fd < 0 || !target.isRegular || (inputStat.st_mode & _S_IFMT) != _S_IFREG) return;
    __utimbuf64 times{inputStat.st_atime, inputStat.st_mtime};
    (void)_futime64(target.fd, &times);
}

Trailing bytesLeft(std::FILE* const input) {
    if (std::getc(input) == EOF) return {};
    if (inputKind == Kind::regular) {
        const std::int64_t at = _ftelli64(input);
        LARGE_INTEGER size{};
        if (at >= 0 && GetFileSizeEx(handleOf(_fileno(input)), &size))
            return {size.QuadPart > at ? static_cast<std::uint64_t>(size.QuadPart - at) + 1 : 1, false};
    }
    const std::uint64_t limit = inputKind == Kind::pipe ? TRAILING_COUNT_LIMIT : STREAM_BUFFER;
    Trailing left{1, false};
    static char skipped[STREAM_BUFFER];
    while (left.count < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof skipped, limit - left.count));
        const std::size_t got = std::fread(skipped, 1, want, input);
        if (got == 0) return left;
        left.count += got;
    }
    left.atLeast = std::getc(input) != EOF;
    return left;
}

// A regular file this run opened. Standard output that is a file is not
// patched: cmd's >> may have opened it to append only, and a header written
// back at its place would then go to the end.
bool canPatchHeader(std::FILE* const output) {
    const HANDLE h = handleOf(_fileno(output));
    if (kindOf(h) != Kind::regular) return false;
    Identity id, standard;
    return !(identityOf(h, id) && identityOf(handleOf(STANDARD_OUTPUT_FD), standard) && sameIdentity(id, standard));
}

SpoolDirectory spoolDirectory() {
    static thread_local std::string path, name;
    wchar_t dir[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, dir);
    path = length > 0 && length <= MAX_PATH ? narrowed(dir) : ".";
    name = "TEMP directory " + path;
    return {path.c_str(), name.c_str()};
}

// A file with a name that nobody else gets, deleted when its handle
// closes, whatever ends the run.
static HANDLE spoolFile(const char* const dir) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(dir) + (dir[0] && dir[std::strlen(dir) - 1] == '\\' ? "" : "\\") +
                                 "kestro-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++) + ".tmp";
        const HANDLE h = CreateFileW(widened(name.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

int unnamedFile(const char* const dir) {
    const HANDLE h = spoolFile(dir);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

Failure spoolInput(Files& files, const char* const name, std::int32_t& n) {
    const SpoolDirectory where = spoolDirectory();
    const char* const dir = where.name;
    const int spool = unnamedFile(where.path);
    if (spool < 0) return failure(ERR_SPOOL, dir, errno);
    const auto refuse = [spool](const Failure& f) {
        _close(spool);
        return f;
    };
    static char buffer[STREAM_BUFFER];
    std::uint64_t count = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, files.input);
        if (got == 0) {
            if (std::ferror(files.input)) return refuse(failure(ERR_READ, name, errno));
            break;
        }
        if (_write(spool, buffer, static_cast<unsigned>(got)) != static_cast<int>(got)) {
            const int error = errno;
            static char detail[256];
            std::snprintf(detail, sizeof detail,
                          "%s after holding %llu bytes of standard input there, which needs room for all of it "
                          "(set TMP to a directory with room)",
                          std::strerror(error), static_cast<unsigned long long>(count));
            Failure f = failure(ERR_SPOOL, dir, error);
            f.detail = detail;
            return refuse(f);
        }
        count += got;
        if (count > INT32_MAX) return refuse(failure(ERR_TOO_LARGE, name));
    }
    if (_lseeki64(spool, 0, SEEK_SET) != 0) return refuse(failure(ERR_SPOOL, dir, errno));
    std::FILE* const held = _fdopen(spool, "rb");
    if (!held) return refuse(failure(ERR_SPOOL, dir, errno));
    std::fclose(files.input);
    files.input = held;
    files.inputCount = nullptr;
    inputKind = Kind::regular;
    std::setvbuf(files.input, inputBuffer, _IOFBF, STREAM_BUFFER);
    n = static_cast<std::int32_t>(count);
    return {};
}
