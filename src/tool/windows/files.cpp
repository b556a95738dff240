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
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "../messages.h"
#include "../signals.h"
#include "wide.h"

namespace {

// The runs' stream buffers, as on POSIX.
constexpr std::size_t STREAM_BUFFER = 1 << 16;
char inputBuffer[STREAM_BUFFER];
char outputBuffer[STREAM_BUFFER];

bool closedStandard[3] = {false, false, false};

HANDLE handleOf(const int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A handle of this run's own to h's file, for a pump to own: false, with the
// Win32 error set, where there is none.
bool ownCopy(const HANDLE h, HANDLE& mine) {
    return DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
}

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

// ---- Data counted as it passes ------------------------------------------
//
// Windows has no stream with a reader or writer of the program's own
// (fopencookie): a thread moves the data between the real file and an
// anonymous pipe whose other end is the run's stream, counting it. Reading,
// the count runs ahead of the decoder by what the pipe holds, which is no
// harm: what the checks want is the source's total, known once its end has
// been seen. Writing, the count is complete once the thread has ended.
//
// An input's pump is never freed: one reading a source that never ends (a
// pipe whose writer waits) outlives its run, and keeps writing into its own
// count. There are at most a few in a process, one for each such file. An
// output's pump ends when its pipe is closed, and is freed then.
struct Pump {
    HANDLE source = INVALID_HANDLE_VALUE;
    HANDLE sink = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
    InputCount count;  // through atomic_ref: the pump writes it, the run reads it
    int error = 0;     // the sink's failure, writing (read after the thread ends)
    bool reading = true;
};

void addBytes(InputCount& count, const std::uint64_t n) {
    std::atomic_ref<std::uint64_t>(count.bytes).fetch_add(n, std::memory_order_relaxed);
}
void setEnded(InputCount& count) { std::atomic_ref<bool>(count.ended).store(true, std::memory_order_release); }

DWORD WINAPI runPump(void* const state) {
    Pump& pump = *static_cast<Pump*>(state);
    std::vector<char> buffer(STREAM_BUFFER);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pump.source, buffer.data(), STREAM_BUFFER, &got, nullptr) || got == 0) break;
        if (pump.reading) addBytes(pump.count, got);
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!WriteFile(pump.sink, buffer.data() + done, got - done, &put, nullptr)) {
                // Reading, the run has stopped reading. Writing, the file
                // refused the data: the run's writes must fail too, and
                // they do once the pipe has no reader.
                if (!pump.reading) pump.error = errnoOf(GetLastError());
                CloseHandle(pump.source);
                CloseHandle(pump.sink);
                setEnded(pump.count);
                return 0;
            }
            done += put;
        }
        if (!pump.reading) addBytes(pump.count, got);
    }
    setEnded(pump.count);
    CloseHandle(pump.source);
    CloseHandle(pump.sink);  // the reader sees the end
    return 0;
}

// A pump between h and a new pipe; the run's end of the pipe, or
// INVALID_HANDLE_VALUE with the Win32 error set (h then closed).
HANDLE startPump(Pump*& started, const HANDLE h, const bool reading) {
    HANDLE readEnd = INVALID_HANDLE_VALUE, writeEnd = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, STREAM_BUFFER)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    auto* const pump = new Pump;
    pump->reading = reading;
    pump->source = reading ? h : readEnd;
    pump->sink = reading ? writeEnd : h;
    pump->thread = CreateThread(nullptr, 0, runPump, pump, 0, nullptr);
    if (!pump->thread) {
        const DWORD error = GetLastError();
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        CloseHandle(h);
        delete pump;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    started = pump;
    return reading ? readEnd : writeEnd;
}

// A counted stream over source, which it takes over; the count to watch.
Failure countedOver(const HANDLE source, char* const buffer, std::FILE*& stream, const InputCount*& count,
                    const char* const name) {
    Pump* pump = nullptr;
    const HANDLE readEnd = startPump(pump, source, true);
    if (readEnd == INVALID_HANDLE_VALUE) return lastFailure(ERR_OPEN, name);
    int fd = -1;
    stream = streamOver(readEnd, false, buffer, fd);
    if (!stream) return failure(ERR_OPEN, name, errno);
    count = &pump->count;
    return {};
}

Failure countedStream(Files& files, const HANDLE source, const char* const name) {
    return countedOver(source, inputBuffer, files.input, files.inputCount, name);
}

}  // namespace

// Every count here is a pump's. The total only once the end has been seen:
// the end first (acquire), then the count.
InputCount countNow(const InputCount& count) {
    auto& shared = const_cast<InputCount&>(count);
    const bool ended = std::atomic_ref<bool>(shared.ended).load(std::memory_order_acquire);
    return {std::atomic_ref<std::uint64_t>(shared.bytes).load(std::memory_order_relaxed), ended};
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

// Only a file on a disk has a position: a pipe's is undefined on Windows.
std::int64_t positionOf(std::FILE* const stream) {
    if (GetFileType(handleOf(_fileno(stream))) != FILE_TYPE_DISK) {
        errno = ESPIPE;
        return -1;
    }
    return _ftelli64(stream);
}

int seekTo(std::FILE* const stream, const std::int64_t offset) { return _fseeki64(stream, offset, SEEK_SET); }

int seekToEnd(std::FILE* const stream) { return _fseeki64(stream, 0, SEEK_END); }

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

std::int64_t standardOutputOffset() { return descriptorOffset(STANDARD_OUTPUT_FD); }

bool closedAtStart(const int standardFd) { return standardFd >= 0 && standardFd <= 2 && closedStandard[standardFd]; }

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
        if (!ownCopy(h, mine)) return lastFailure(ERR_READ, name);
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
    return countRest(input, inputKind == Kind::pipe ? TRAILING_COUNT_LIMIT : STREAM_BUFFER);
}

// A regular file this run opened. Standard output that is a file is not
// patched: cmd's >> may have opened it to append only, and a header written
// back at its place would then go to the end.
bool canPatchHeader(std::FILE* const output) { return canPatchDescriptor(_fileno(output)); }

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
        if (_write(spool, buffer, static_cast<unsigned>(got)) != static_cast<int>(got))
            return refuse(spoolFailure(dir, errno, count, "TMP"));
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

// ---- The option form's outputs ------------------------------------------
//
// A temporary is marked for deletion from the moment it exists (delete on
// close, through its own handle): however the process ends, a kill or a
// crash included, the system removes it with the last handle, unless it has
// been published. Publishing takes the mark off and renames the file
// through that same handle, so that no other file can be moved onto the
// name in its place.

namespace {

// The directory part of path: "." where there is none; a root (a lone
// separator, or a drive's letter and one) keeps its separator.
std::string directoryOf(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && !isPathSeparator(path[end - 1]) && path[end - 1] != ':') --end;
    if (end == 0) return ".";
    if (path[end - 1] == ':') return path.substr(0, end);  // "C:name": the drive's current directory
    if (end == 1 || path[end - 2] == ':') return path.substr(0, end);
    return path.substr(0, end - 1);
}

// Six characters no other temporary in the directory has had lately:
// CREATE_NEW makes the name exclusive, so they need only differ.
std::string sixCharacters() {
    static std::atomic<std::uint64_t> counter{0};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint64_t x = (static_cast<std::uint64_t>(now.QuadPart) << 20) ^ (std::uint64_t{GetCurrentProcessId()} << 40) ^
                      counter.fetch_add(0x9E3779B97F4A7C15u, std::memory_order_relaxed);
    // splitmix64's finish: every input bit moves every output bit.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string six(6, ' ');
    for (char& c : six) {
        c = LETTERS[x % 62];
        x /= 62;
    }
    return six;
}

bool setDeleteOnClose(const HANDLE h, const bool gone) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = gone ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

int createTemporary(const std::string& final, TemporaryOutput& out) {
    out.final = final;
    const std::string dir = directoryOf(final);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = joinPath(dir, TEMPORARY_PREFIX + sixCharacters());
        // Shared with nobody while it is written: nothing else reads it.
        const HANDLE h = CreateFileW(widened(name.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return errnoOf(error);
        }
        if (!setDeleteOnClose(h, true)) {
            const int error = errnoOf(GetLastError());
            CloseHandle(h);
            DeleteFileW(widened(name.c_str()).c_str());
            return error;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
        if (fd < 0) {
            CloseHandle(h);  // and with it the file
            return EMFILE;
        }
        out.temporary = name;
        out.fd = fd;
        return 0;
    }
    return EEXIST;
}

int publishTemporary(TemporaryOutput& out, const bool replace, const bool sync) {
    const HANDLE h = handleOf(out.fd);
    const std::wstring wide = widened(out.final.c_str());
    const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    const DWORD got = length ? GetFullPathNameW(wide.c_str(), length, full.data(), nullptr) : 0;
    int error = got == 0 || got >= length ? errnoOf(GetLastError()) : 0;
    full.resize(got);
    // The name's bytes follow the structure's fixed part.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t));
    auto* const rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, full.data(), full.size() * sizeof(wchar_t));
    // A Ctrl+C meanwhile waits: it then finds the output under its name,
    // complete, or still marked to go.
    blockTerminatingSignals();
    if (error == 0) {
        if (!setDeleteOnClose(h, false)) {
            error = errnoOf(GetLastError());
        } else if (!SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
            error = errnoOf(GetLastError());
            setDeleteOnClose(h, true);
        }
    }
    _close(out.fd);
    out.fd = -1;
    unblockTerminatingSignals();
    out.temporary.clear();
    if (error != 0) return error;
    return sync ? syncDirectoryOf(out.final) : 0;
}

void removeTemporary(TemporaryOutput& out) {
    if (out.fd >= 0) _close(out.fd);  // marked: the file goes with it
    out.fd = -1;
    out.temporary.clear();
}

// NTFS writes its directories through its journal: a name given or taken
// is kept without a program's asking, and Windows has no call for it.
int syncDirectoryOf(const std::string&) { return 0; }

std::FILE* countedWriter(CountedOutput& counted, char* const buffer, const std::size_t size) {
    assert(size == STREAM_BUFFER);
    counted.bytes = 0;
    counted.writer = nullptr;
    counted.writerError = 0;
    const HANDLE h = handleOf(counted.fd);
    if (GetFileType(h) == FILE_TYPE_DISK) {
        // A file counts itself: how far it reaches past where it began.
        const std::int64_t here = _lseeki64(counted.fd, 0, SEEK_CUR);
        counted.start = counted.at = here < 0 ? 0 : here;
        std::FILE* const stream = _fdopen(counted.fd, "wb");
        if (stream) std::setvbuf(stream, buffer, _IOFBF, size);
        return stream;
    }
    HANDLE mine = INVALID_HANDLE_VALUE;
    if (!ownCopy(h, mine)) {
        errno = errnoOf(GetLastError());
        return nullptr;
    }
    Pump* pump = nullptr;
    const HANDLE writeEnd = startPump(pump, mine, false);
    if (writeEnd == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return nullptr;
    }
    _close(counted.fd);
    counted.fd = -1;
    counted.writer = pump;
    int fd = -1;
    return streamOver(writeEnd, true, buffer, fd);
}

int closeCountedWriter(CountedOutput& counted, std::FILE* const stream) {
    auto* const pump = static_cast<Pump*>(counted.writer);
    if (!pump) {
        const std::int64_t end = _ftelli64(stream);
        counted.bytes = end > counted.start ? static_cast<std::uint64_t>(end - counted.start) : 0;
    }
    errno = 0;
    const int error = std::fclose(stream) == 0 ? 0 : errno ? errno : EIO;
    if (pump) {
        // The pipe's end is closed: the thread writes what it holds, and ends.
        WaitForSingleObject(pump->thread, INFINITE);
        CloseHandle(pump->thread);
        counted.bytes = pump->count.bytes;
        counted.writerError = pump->error;
        delete pump;
        counted.writer = nullptr;
    }
    return error;
}

Failure countedStreamOver(const int fd, CountedInput& counted, char* const buffer, [[maybe_unused]] const std::size_t size,
                          std::FILE*& stream, const char* const name) {
    assert(size == STREAM_BUFFER);
    counted = CountedInput{};
    HANDLE mine = INVALID_HANDLE_VALUE;
    const bool duplicated = ownCopy(handleOf(fd), mine);
    const int error = errnoOf(GetLastError());
    _close(fd);
    if (!duplicated) return failure(ERR_OPEN, name, error);
    return countedOver(mine, buffer, stream, counted.live, name);
}

// ---- The option form's paths and descriptors ----------------------------

namespace {

// A symbolic link or a junction (a directory's link): reparse points of
// other kinds (a cloud file's placeholder, deduplicated data) are files.
bool isLink(const HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The file at path, or the link there (not follow) where it is one.
HANDLE openPath(const std::string& path, const DWORD access, const bool follow) {
    const std::wstring wide = widened(path.c_str());
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (follow) return CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
    const HANDLE h =
        CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE || isLink(h)) return h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return h;
    CloseHandle(h);  // a reparse point that is no link: its data, as any program sees it
    return CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
}

int descriptorOver(const HANDLE h, const int flags) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

}  // namespace

int pathStatus(const std::string& path, const bool follow, PathStatus& st) {
    const HANDLE h = openPath(path, FILE_READ_ATTRIBUTES, follow);
    if (h == INVALID_HANDLE_VALUE) return errnoOf(GetLastError());
    st = PathStatus{};
    using K = PathStatus::Kind;
    if (!follow && isLink(h)) {
        st.kind = K::link;
    } else {
        switch (kindOf(h)) {
            case Kind::regular: st.kind = K::regular; break;
            case Kind::directory: st.kind = K::directory; break;
            default: st.kind = K::other; break;
        }
    }
    Identity id;
    if (identityOf(h, id)) {
        st.dev = id.volume;
        st.ino = id.index;
    }
    LARGE_INTEGER size{};
    if (st.kind == K::regular && GetFileSizeEx(h, &size)) st.size = size.QuadPart;
    CloseHandle(h);
    return 0;
}

int listDirectory(const std::string& dir, std::vector<std::string>& names) {
    const std::wstring pattern = widened(joinPath(dir, "*").c_str());
    WIN32_FIND_DATAW found{};
    const HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : errnoOf(error);  // a root with nothing in it
    }
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        names.push_back(narrowed(found.cFileName));
    } while (FindNextFileW(h, &found));
    const DWORD error = GetLastError();
    FindClose(h);
    return error == ERROR_NO_MORE_FILES ? 0 : errnoOf(error);
}

bool isPathSeparator(const char c) { return c == '/' || c == '\\'; }

std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (isPathSeparator(dir.back()) || dir.back() == ':')) return dir + name;
    return dir + "\\" + name;
}

unsigned processorCount() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(__builtin_popcountll(process));
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::max<unsigned>(1, info.dwNumberOfProcessors);
}

// No permission bits: a new file takes its directory's access rules.
mode_t currentUmask() { return 0; }

int removeName(const std::string& path) {
    return DeleteFileW(widened(path.c_str()).c_str()) ? 0 : errnoOf(GetLastError());
}

int openForReading(const std::string& path, const bool follow) {
    const HANDLE h = openPath(path, GENERIC_READ, follow);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return -1;
    }
    if (!follow && isLink(h)) {
        CloseHandle(h);
        errno = ELOOP;
        return -1;
    }
    return descriptorOver(h, _O_RDONLY);
}

int openInPlace(const std::string& path) {
    const HANDLE h = CreateFileW(widened(path.c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return -1;
    }
    return descriptorOver(h, _O_WRONLY);
}

int openNothing() { return _open("NUL", _O_WRONLY | _O_BINARY); }

int duplicateDescriptor(const int fd) {
    const int copy = _dup(fd);
    if (copy >= 0) _setmode(copy, _O_BINARY);
    return copy;
}

std::int64_t descriptorOffset(const int fd) {
    if (GetFileType(handleOf(fd)) != FILE_TYPE_DISK) {
        errno = ESPIPE;
        return -1;
    }
    return _lseeki64(fd, 0, SEEK_CUR);
}

bool canPatchDescriptor(const int fd) {
    const HANDLE h = handleOf(fd);
    if (kindOf(h) != Kind::regular) return false;
    Identity id, standard;
    return !(identityOf(h, id) && identityOf(handleOf(STANDARD_OUTPUT_FD), standard) && sameIdentity(id, standard));
}

int truncateDescriptor(const int fd, const std::int64_t length) { return _chsize_s(fd, length); }

int syncDescriptor(const int fd) { return FlushFileBuffers(handleOf(fd)) ? 0 : errnoOf(GetLastError()); }

std::FILE* streamOn(const int fd, const char* const mode) { return _fdopen(fd, mode); }

OutputTarget regularTarget(const int fd, const mode_t modeAfter) {
    OutputTarget target;
    target.fd = fd;
    target.isRegular = true;
    target.modeAfter = modeAfter;
    Identity id;
    if (identityOf(handleOf(fd), id)) {
        target.dev = id.volume;
        target.ino = id.index;
    }
    return target;
}
