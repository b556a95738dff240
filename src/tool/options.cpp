// SPDX-License-Identifier: MIT
// The option form: parsing (getopt_long), the files to code and their
// names, each file's run, and many files on several threads.
//
// What the reader must know first:
//
//  * Every file is one task, planned in the main thread in the operands'
//    order (names derived, links and suffixes checked, an existing output
//    asked about), then run on one of -T worker threads; the lines each
//    task has to say are printed in the operands' order, whatever order
//    the tasks end in. One file's failure never stops the others.
//  * A regular output is a temporary beside its name until it is complete,
//    then moved onto it (files.h): without -f onto no existing file, not
//    even one that appeared meanwhile. Devices and FIFOs are written in
//    place. Standard output is written as it is, and cannot be taken back.
//  * Quiet on success, as gzip, xz and zstd are: no banner and no report.
//    Each failure is one line on standard error, "kestro: NAME: reason";
//    -v adds a line for each file; a progress line is drawn on a terminal
//    for long runs.
//  * What gzip calls a warning (its status 2: an existing output, a name
//    without the suffix) is a failure here, status 1: 2 is kestro's usage
//    status in both forms.
#include "options.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "kestro.h"
#include "members.h"
#include "progress.h"
#include "runs.h"
#include "signals.h"

const char* const OPTION_FORM_SUMMARY =
    "kestro also takes the options of gzip, xz and zstd (kestro -h):\n"
    "  kestro [-z|-d] [-cfklqrtv] [-T N] [-S SUF] [FILE]...  each FILE to FILE.k, FILE.k to FILE\n"
    "  tar -I 'kestro -z' -cf dir.tar.k dir                  unkestro = kestro -d, kestrocat = kestro -dc\n\n";

namespace {

constexpr const char* OPTION_HELP =
    "Usage: kestro [OPTION]... [FILE]...\n"
    "Compress FILEs, each FILE to FILE.k, or restore them (-d), each FILE.k to FILE,\n"
    "with an adaptive order-0 arithmetic coder. Inputs are kept (as zstd keeps\n"
    "them); --rm removes each once its output is complete and in place.\n"
    "\n"
    "  -z, --compress      compress (the default)\n"
    "  -d, --decompress    restore (also --uncompress); the last of -z and -d counts\n"
    "  -c, --stdout        write to standard output, the results one after another\n"
    "  -o FILE             write the one input's result to FILE\n"
    "  -k, --keep          keep the inputs (the default)\n"
    "      --rm            remove each input once its output is complete and in place\n"
    "  -f, --force         overwrite outputs, follow symbolic links, and write\n"
    "                      compressed data to a terminal or read it from one\n"
    "  -t, --test          decode each file to nothing: a file cut short, or with\n"
    "                      bytes after its data, fails (there is no checksum)\n"
    "  -l, --list          sizes from each file's header, without decoding\n"
    "  -r, --recursive     the files in directories, and in theirs\n"
    "  -S, --suffix=SUF    SUF instead of .k\n"
    "  -T, --threads=N     code N files at once (0: one per core; default 1)\n"
    "      --sync          each output reaches the disk before it takes its name\n"
    "      --part-size=N   inputs in kestro files of at most N bytes, joined\n"
    "                      (default and largest 2147483647, what one file holds)\n"
    "  -q, --quiet         no progress line\n"
    "  -v, --verbose       a line for each file\n"
    "  -1..-9, --fast, --best  accepted, and change nothing: kestro has one level\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version\n"
    "\n"
    "With no FILE, or when FILE is -, standard input to standard output.\n"
    "Exit status: 0 every file done, 1 a file failed, 2 usage, 128 + n a signal.\n"
    "The first form, kestro e|d INPUT OUTPUT, is described by kestro --help.\n";

enum LongOnly { RM = 256, SYNC, PART_SIZE };

const option LONG_OPTIONS[] = {
    {"compress", no_argument, nullptr, 'z'},   {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'}, {"stdout", no_argument, nullptr, 'c'},
    {"keep", no_argument, nullptr, 'k'},       {"rm", no_argument, nullptr, RM},
    {"force", no_argument, nullptr, 'f'},      {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},       {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},    {"recursive", no_argument, nullptr, 'r'},
    {"suffix", required_argument, nullptr, 'S'}, {"threads", required_argument, nullptr, 'T'},
    {"sync", no_argument, nullptr, SYNC},      {"part-size", required_argument, nullptr, PART_SIZE},
    {"fast", no_argument, nullptr, '1'},       {"best", no_argument, nullptr, '9'},
    {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* SHORT_OPTIONS = ":zdckftlqvrS:T:o:hV123456789";

struct Settings {
    bool decompress = false;
    bool toStdout = false;
    const char* output = nullptr;  // -o
    bool removeInputs = false;
    bool force = false;
    bool test = false;
    bool list = false;
    bool quiet = false;
    bool verbose = false;
    bool recursive = false;
    bool sync = false;
    unsigned threads = 1;
    std::string suffix = ".k";
    std::uint64_t part = MAX_PART;
    // Read once, before any thread: umask(2) can only be read by setting
    // it, which would race with the threads' files.
    mode_t umask = 022;
};

int usage(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("kestro: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\nTry 'kestro -h' for more information.\n", stderr);
    return 2;
}

bool parseCount(const char* text, std::uint64_t& value) {
    if (!*text) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    value = parsed;
    return true;
}

unsigned cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// ---- what each file is -------------------------------------------------

struct Task {
    std::string input;       // a path, or "-" for standard input
    std::string output;      // a path, "-" for standard output, "" for none (-t, -l)
    std::string shownInput;  // the names in messages
    bool inPlace = false;    // the output is a device or FIFO, written as it is
    bool replace = false;    // -f, or the user said yes
    bool followLinks = false;
    std::string failure;     // decided in planning: the reason, or empty
    std::string failureName; // ... and the file it is about
};

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the user is there to be asked: standard input and error are
// terminals, as gzip and zstd ask.
bool canAsk() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

bool askOverwrite(const std::string& name) {
    std::fprintf(stderr, "kestro: %s already exists; overwrite (y/N)? ", name.c_str());
    std::fflush(stderr);
    char answer[64];
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

class Planner {
public:
    explicit Planner(const Settings& settings) : s_(settings) {}

    std::vector<Task> tasks;

    void operand(const std::string& name) {
        if (name == "-") {
            Task t;
            t.input = "-";
            t.shownInput = STANDARD_INPUT;
            t.output = s_.test || s_.list ? "" : s_.output ? s_.output : "-";
            plan(t);
            return;
        }
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0) return refuse(name, std::strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            if (!s_.recursive) return refuse(name, "is a directory -- ignored");
            return walk(name);
        }
        file(name, st, false);
    }

private:
    const Settings& s_;

    void refuse(const std::string& name, const std::string& reason) {
        Task t;
        t.input = name;
        t.shownInput = name;
        t.failure = reason;
        t.failureName = name;
        tasks.push_back(t);
    }

    // The output's name is derived unless it goes to standard output or
    // nowhere: then any name is read, and a link is followed.
    bool derivesName() const { return !s_.toStdout && !s_.test && !s_.list && !s_.output; }

    void file(const std::string& name, const struct stat& lst, const bool inTree) {
        bool link = S_ISLNK(lst.st_mode);
        struct stat st = lst;
        if (link) {
            // Followed with -f, or where no name is derived; in a tree never
            // into a directory.
            if (!s_.force && derivesName()) return refuse(name, "is a symbolic link -- ignored");
            if (::stat(name.c_str(), &st) != 0) return refuse(name, std::strerror(errno));
            if (S_ISDIR(st.st_mode)) return refuse(name, "is a symbolic link to a directory -- ignored");
        }
        if (!S_ISREG(st.st_mode) && !s_.force) {
            if (inTree) return;
            return refuse(name, "is not a directory or a regular file -- ignored");
        }
        Task t;
        t.input = name;
        t.shownInput = name;
        t.followLinks = link;
        if (s_.test || s_.list) {
            t.output = "";
        } else if (s_.toStdout) {
            t.output = "-";
        } else if (s_.output) {
            t.output = s_.output;
        } else if (!s_.decompress) {
            if (endsWith(name, s_.suffix) && !s_.force) {
                if (inTree) return;
                return refuse(name, "already has " + s_.suffix + " suffix -- unchanged");
            }
            t.output = name + s_.suffix;
        } else {
            if (!endsWith(baseName(name), s_.suffix) || baseName(name).size() == s_.suffix.size()) {
                if (inTree) return;
                return refuse(name, "unknown suffix -- ignored");
            }
            t.output = name.substr(0, name.size() - s_.suffix.size());
        }
        plan(t);
    }

    // The output as it stands before the run.
    void plan(Task& t) {
        t.replace = s_.force;
        if (t.output.empty() || t.output == "-") {
            tasks.push_back(t);
            return;
        }
        struct stat out {};
        if (::lstat(t.output.c_str(), &out) == 0) {
            struct stat target {};
            const bool followed = ::stat(t.output.c_str(), &target) == 0;
            struct stat in {};
            if (followed && t.input != "-" && ::stat(t.input.c_str(), &in) == 0 && in.st_dev == target.st_dev &&
                in.st_ino == target.st_ino) {
                t.failure = "the same file as the input";
            } else if (followed && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
                t.inPlace = true;  // a device or a FIFO: written as it is, never replaced
            } else if (S_ISDIR(out.st_mode)) {
                t.failure = "is a directory -- not overwritten";
            } else if (!s_.force) {
                if (canAsk() && askOverwrite(t.output)) {
                    t.replace = true;
                } else {
                    t.failure = "already exists; not overwritten";
                }
            }
        }
        if (!t.failure.empty()) t.failureName = t.output;
        tasks.push_back(t);
    }

    // The tree under dir, in name order, never through a link to a
    // directory; names that would only fail are left out silently, and so
    // are the tool's own temporaries.
    void walk(const std::string& dir) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return refuse(dir, std::strerror(errno));
        std::vector<std::string> names;
        for (dirent* e; (e = ::readdir(d)) != nullptr;) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (isTemporaryName(e->d_name)) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            const std::string path = dir == "/" ? "/" + n : dir + "/" + n;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                refuse(path, std::strerror(errno));
                continue;
            }
            if (S_ISDIR(st.st_mode))
                walk(path);
            else
                file(path, st, true);
        }
    }
};

// ---- one file's run ------------------------------------------------------

constexpr std::size_t STREAM_BUFFER = 1 << 16;

// What each worker thread keeps from one file to the next.
struct Worker {
    std::size_t slot = 0;
    std::vector<char> inBuffer = std::vector<char>(STREAM_BUFFER);
    std::vector<char> outBuffer = std::vector<char>(STREAM_BUFFER);
    CodingBuffers coding;
    CountedInput counted;
    CountedOutput written;
};

struct Outcome {
    int status = 0;
    std::string lines;  // for standard error, in order
    std::string listed; // -l's rows, for standard output
    std::atomic<std::uint64_t> progress{0};
    std::uint64_t total = 0;  // the input's size where known, for the progress line
    std::uint64_t listedSize = 0, listedLength = 0;  // -l: for the totals
    std::atomic<bool> done{false};
};

void say(Outcome& o, const std::string& line) { o.lines += line + "\n"; }

void fail(Outcome& o, const std::string& name, const std::string& reason) {
    say(o, "kestro: " + name + ": " + reason);
    o.status = 1;
}

std::string percentSaved(const std::uint64_t original, const std::uint64_t coded) {
    char text[32];
    const double saved = original ? 100.0 * (1.0 - static_cast<double>(coded) / static_cast<double>(original)) : 0.0;
    std::snprintf(text, sizeof text, "%5.1f%%", saved);
    return text;
}

std::string memberReason(const MemberResult& r, const std::int64_t size) {
    switch (r.error) {
        case MemberError::none: return "";
        case MemberError::read:
        case MemberError::write:
        case MemberError::spool: return std::strerror(r.systemError ? r.systemError : EIO);
        case MemberError::inputLonger: return "longer than its expected size";
        case MemberError::inputShorter: return "ended before its expected size";
        case MemberError::tooShort: return "shorter than its 4-byte header";
        case MemberError::negative: return "negative length in its header";
        case MemberError::impossible: return "far too short for the length in its header (not kestro data)";
        case MemberError::truncated: return "compressed data is truncated";
        case MemberError::trailing: {
            char text[160];
            if (size >= 0)
                std::snprintf(text, sizeof text,
                              "%llu bytes after the compressed data are not another kestro file (not kestro data)",
                              static_cast<unsigned long long>(static_cast<std::uint64_t>(size) - r.trailingAt));
            else
                std::snprintf(text, sizeof text,
                              "the bytes after the compressed data, at %llu, are not another kestro file "
                              "(not kestro data)",
                              static_cast<unsigned long long>(r.trailingAt));
            return text;
        }
    }
    return "";
}

// The input, opened and checked: a stream, its attributes and its size.
struct Input {
    std::FILE* stream = nullptr;
    struct stat st {};
    std::int64_t size = -1;
    const InputCount* count = nullptr;
};

bool openTaskInput(const Task& t, const Settings& s, Worker& w, Input& in, Outcome& o) {
    int fd = -1;
    if (t.input == "-") {
        if (closedAtStart(STDIN_FILENO)) return fail(o, t.shownInput, std::strerror(EBADF)), false;
        if (s.decompress && !s.list && ::isatty(STDIN_FILENO) && !s.force)
            return fail(o, t.shownInput, "compressed data is not read from a terminal (use -f to force)"), false;
        fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    } else {
        fd = ::open(t.input.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (t.followLinks ? 0 : O_NOFOLLOW));
        if (fd < 0 && errno == ELOOP) return fail(o, t.shownInput, "is a symbolic link -- ignored"), false;
    }
    if (fd < 0) return fail(o, t.shownInput, std::strerror(errno)), false;
    if (::fstat(fd, &in.st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(o, t.shownInput, std::strerror(error)), false;
    }
    if (t.input != "-") {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (s.decompress && ::isatty(fd) && !s.force) {
            ::close(fd);
            return fail(o, t.shownInput, "compressed data is not read from a terminal (use -f to force)"), false;
        }
        if (S_ISFIFO(in.st.st_mode)) {
            pollfd waitFor{fd, POLLIN, 0};
            while (::poll(&waitFor, 1, -1) < 0 && errno == EINTR) {
            }
        }
    }
    if (S_ISREG(in.st.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        in.size = at <= 0 ? in.st.st_size : at < in.st.st_size ? in.st.st_size - at : 0;
    }
    if (!S_ISREG(in.st.st_mode) && s.decompress) {
        const Failure f = countedStreamOver(fd, w.counted, w.inBuffer.data(), w.inBuffer.size(), in.stream,
                                            t.shownInput.c_str());
        if (f) return fail(o, t.shownInput, std::strerror(f.error ? f.error : EIO)), false;
        in.count = &w.counted.count;
        return true;
    }
    in.stream = ::fdopen(fd, "rb");
    if (!in.stream) {
        const int error = errno;
        ::close(fd);
        return fail(o, t.shownInput, std::strerror(error)), false;
    }
    std::setvbuf(in.stream, w.inBuffer.data(), _IOFBF, w.inBuffer.size());
    return true;
}

// -l: from the first header and the file's size, without decoding.
void listTask(const Task& t, const Settings& s, Worker& w, Outcome& o) {
    Input in;
    if (!openTaskInput(t, s, w, in, o)) return;
    unsigned char header[4];
    const std::size_t got = readBytes(in.stream, header, 4);
    std::uint64_t size = in.size >= 0 ? static_cast<std::uint64_t>(in.size) : got;
    if (in.size < 0) {
        static_assert(STREAM_BUFFER > 0);
        for (std::size_t more; (more = std::fread(w.outBuffer.data(), 1, w.outBuffer.size(), in.stream)) > 0;) size += more;
    }
    std::fclose(in.stream);
    std::int32_t n = 0;
    if (got < 4) return fail(o, t.shownInput, "shorter than its 4-byte header");
    if (lengthOf(header, n) != HeaderResult::ok) return fail(o, t.shownInput, "negative length in its header");
    const bool impossible = static_cast<std::uint64_t>(n) > kestro_decompress_bound(static_cast<std::size_t>(size));
    std::string name = t.input == "-" ? "-" : t.input;
    if (endsWith(baseName(name), s.suffix) && baseName(name).size() > s.suffix.size())
        name = name.substr(0, name.size() - s.suffix.size());
    char row[96];
    std::snprintf(row, sizeof row, "%19llu %19lld %s ", static_cast<unsigned long long>(size),
                  static_cast<long long>(n), percentSaved(static_cast<std::uint64_t>(n), size).c_str());
    o.listed = std::string(row) + name + (impossible ? "  (not kestro data: the header claims more than the file can hold)" : "") + "\n";
    o.listedSize = size;
    o.listedLength = static_cast<std::uint64_t>(n);
    if (impossible) o.status = 1;
}

void runTask(const Task& t, const Settings& s, Worker& w, Outcome& o) {
    if (!t.failure.empty()) return fail(o, t.failureName, t.failure);
    if (s.list) return listTask(t, s, w, o);
    Input in;
    if (!openTaskInput(t, s, w, in, o)) return;
    o.total = in.size >= 0 ? static_cast<std::uint64_t>(in.size) : 0;

    // Where the result goes.
    const bool toStandard = t.output == "-";
    const bool toFile = !t.output.empty() && !toStandard && !t.inPlace;
    const std::string shownOutput = toStandard ? STANDARD_OUTPUT : t.output;
    TemporaryOutput temporary;
    int outFd = -1;
    bool canPatch = false;
    OutputTarget standardTarget;  // a standard output with a header still to patch
    // A failure before the run: the input closed, and a temporary, if one
    // was made, removed.
    const auto giveUp = [&](const std::string& name, const std::string& reason) {
        std::fclose(in.stream);
        if (outFd >= 0) ::close(outFd);
        if (toFile) {
            removeTemporary(temporary);
            disarmTemporary(w.slot);
        }
        fail(o, name, reason);
    };
    if (t.output.empty()) {
        outFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else if (toStandard) {
        if (closedAtStart(STDOUT_FILENO)) return giveUp(shownOutput, std::strerror(EBADF));
        struct stat st {};
        if (::fstat(STDOUT_FILENO, &st) != 0) return giveUp(shownOutput, std::strerror(errno));
        if (!s.decompress && ::isatty(STDOUT_FILENO) && !s.force)
            return giveUp(shownOutput, "compressed data is not written to a terminal (use -f to force)");
        if (S_ISREG(st.st_mode) && S_ISREG(in.st.st_mode) && st.st_dev == in.st.st_dev && st.st_ino == in.st.st_ino)
            return giveUp(shownOutput, "the same file as the input");
        outFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        canPatch = S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
    } else if (t.inPlace) {
        outFd = ::open(t.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (outFd >= 0 && !s.decompress && ::isatty(outFd) && !s.force)
            return giveUp(shownOutput, "compressed data is not written to a terminal (use -f to force)");
    } else {
        const int error = createArmedTemporary(w.slot, t.output, temporary);
        if (error != 0) return giveUp(shownOutput, std::strerror(error));
        outFd = ::fcntl(temporary.fd, F_DUPFD_CLOEXEC, 3);
        canPatch = true;
    }
    if (outFd < 0) return giveUp(shownOutput, std::strerror(errno));
    w.written = CountedOutput{outFd};
    std::FILE* const out = countedWriter(w.written, w.outBuffer.data(), w.outBuffer.size());
    if (!out) return giveUp(shownOutput, std::strerror(errno));
    outFd = -1;  // the stream's now
    const bool patching = toStandard && canPatch && !s.decompress && in.size < 0;
    if (patching) {
        standardTarget.standardStart = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
        discardOnSignal(standardTarget);
    }

    const MemberResult r = s.decompress ? decompressMembers(in.stream, in.size, in.count, out, &o.progress)
                                        : compressMembers(in.stream, in.size, out, canPatch, s.part, w.coding, &o.progress);
    std::fclose(in.stream);
    std::string failure;
    std::string failedName = r.error == MemberError::write ? shownOutput : t.shownInput;
    if (r.error != MemberError::none) failure = memberReason(r, in.size);
    if (failure.empty() && std::fflush(out) != 0) {
        failure = std::strerror(errno);
        failedName = shownOutput;
    }
    // A complete regular output: on the disk first where it must outlive a
    // power cut, then the input's bits and times, then its name.
    if (failure.empty() && toFile && (s.sync || s.removeInputs) && ::fsync(temporary.fd) != 0) {
        failure = std::strerror(errno);
        failedName = shownOutput;
    }
    if (failure.empty() && toFile) {
        struct stat now {};
        OutputTarget target{temporary.fd, true, 0, 0, nullptr, static_cast<mode_t>(0666 & ~s.umask)};
        (void)::fstat(temporary.fd, &now);
        target.dev = now.st_dev;
        target.ino = now.st_ino;
        giveAttributes(target, in.st);
    }
    const std::uint64_t written = w.written.bytes;
    if (std::fclose(out) != 0 && failure.empty()) {
        failure = std::strerror(errno);
        failedName = shownOutput;
    }
    if (patching) {
        if (!failure.empty()) (void)!::ftruncate(STDOUT_FILENO, standardTarget.standardStart);
        standardTarget.standardStart = -1;
        discardOnSignal(standardTarget);
    }
    if (toFile) {
        if (!failure.empty()) {
            removeTemporary(temporary);
        } else {
            ::close(temporary.fd);
            temporary.fd = -1;
            const int error = publishTemporary(temporary, t.replace, s.sync || s.removeInputs);
            if (error == EEXIST) {
                failure = "already exists; not overwritten";
                failedName = shownOutput;
            } else if (error != 0) {
                failure = std::strerror(error);
                failedName = shownOutput;
            }
        }
        disarmTemporary(w.slot);
    }
    if (!failure.empty()) return fail(o, failedName, failure);

    // The input goes only once its output is complete and in place, on the
    // disk, under its name; a link given as the input goes as a link.
    const bool removing = s.removeInputs && toFile && t.input != "-";
    if (removing) {
        if (::unlink(t.input.c_str()) != 0) return fail(o, t.shownInput, std::strerror(errno));
        const int synced = syncDirectoryOf(t.input);
        if (synced != 0) return fail(o, t.shownInput, std::strerror(synced));
    }
    if (s.verbose) {
        const std::uint64_t original = s.decompress ? r.bytesOut : r.bytesIn;
        const std::uint64_t coded = s.decompress ? r.bytesIn : written;
        if (s.test) {
            say(o, "kestro: " + t.shownInput + ": OK");
        } else {
            char sizes[64];
            std::snprintf(sizes, sizeof sizes, " (%llu => %llu bytes)",
                          static_cast<unsigned long long>(r.bytesIn),
                          static_cast<unsigned long long>(s.decompress ? r.bytesOut : written));
            std::string line = t.shownInput + ":\t" + percentSaved(original, coded) + sizes;
            if (toFile || t.inPlace) line += std::string(" -- ") + (removing ? "replaced with " : "created ") + t.output;
            say(o, line);
        }
    }
}

// ---- many files --------------------------------------------------------

int runAll(const std::vector<Task>& tasks, const Settings& s) {
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (std::size_t i = 0; i < tasks.size(); ++i) outcomes.push_back(std::make_unique<Outcome>());
    // Standard output takes one result after another: those runs are not
    // side by side. Neither is -l, which reads only headers.
    const bool sequential = s.list || std::any_of(tasks.begin(), tasks.end(), [](const Task& t) { return t.output == "-"; });
    const unsigned threads = sequential ? 1u : std::max(1u, std::min<unsigned>(s.threads, static_cast<unsigned>(tasks.size())));
    reserveTemporarySlots(threads);

    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    const auto work = [&](const std::size_t slot) {
        Worker w;
        w.slot = slot;
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) {
            runTask(tasks[i], s, w, *outcomes[i]);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                outcomes[i]->done = true;
            }
            finished.notify_one();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work, i);
    // The main thread prints, in order, and draws the progress line; with
    // one thread it also works.
    std::thread mainWorker;
    if (threads == 1) mainWorker = std::thread(work, 0);
    else pool.emplace_back(work, 0);

    const bool drawing = !s.quiet && ::isatty(STDERR_FILENO) == 1;
    std::uint64_t total = 0;
    for (const Task& t : tasks) {
        struct stat st {};
        if (t.failure.empty() && t.input != "-" && ::stat(t.input.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
    }
    const Clock::time_point start = Clock::now();
    ProgressLine line{start, start, static_cast<std::int64_t>(total), false};
    std::uint64_t printedDone = 0;  // input bytes of the tasks already printed
    int status = 0;
    std::uint64_t listedSize = 0, listedN = 0;
    if (s.list) std::printf("%19s %19s %6s %s\n", "compressed", "uncompressed", "ratio", "uncompressed_name");
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        Outcome& o = *outcomes[i];
        std::unique_lock<std::mutex> lock(mutex);
        while (!o.done) {
            finished.wait_for(lock, std::chrono::milliseconds(250));
            if (drawing && total > 0) {
                std::uint64_t done = printedDone;
                for (std::size_t j = i; j < tasks.size(); ++j) done += outcomes[j]->progress.load(std::memory_order_relaxed);
                char tail[48] = "";
                if (tasks.size() > 1) std::snprintf(tail, sizeof tail, "  %zu/%zu", i, tasks.size());
                drawProgress(line, static_cast<std::int64_t>(std::min(done, total)), tail);
            }
        }
        lock.unlock();
        if (!o.lines.empty()) {
            eraseProgress(line);
            line.shown = false;
            std::fputs(o.lines.c_str(), stderr);
        }
        if (s.list) {
            std::fputs(o.listed.c_str(), stdout);
            listedSize += o.listedSize;
            listedN += o.listedLength;
        } else {
            printedDone += o.total;
        }
        status = std::max(status, o.status);
    }
    for (std::thread& t : pool) t.join();
    if (mainWorker.joinable()) mainWorker.join();
    eraseProgress(line);
    if (s.list && tasks.size() > 1) {
        char row[96];
        std::snprintf(row, sizeof row, "%19llu %19llu %s (totals)\n", static_cast<unsigned long long>(listedSize),
                      static_cast<unsigned long long>(listedN), percentSaved(listedN, listedSize).c_str());
        std::fputs(row, stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kestro: %s: %s\n", STANDARD_OUTPUT, std::strerror(errno ? errno : EIO));
        status = 1;
    }
    return status;
}

bool takesArgument(const char c) { return c == 'S' || c == 'T' || c == 'o'; }

bool isShortOption(const char c) {
    return c != ':' && c != '\0' && std::strchr(SHORT_OPTIONS, c) != nullptr;
}

}  // namespace

bool startsOptionForm(const char* const argument) {
    if (argument[0] != '-' || argument[1] == '\0') return false;
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "--version") == 0) return false;
    if (argument[1] == '-') {
        if (argument[2] == '\0') return true;  // "--"
        const char* const name = argument + 2;
        const std::size_t length = std::strcspn(name, "=");
        int matches = 0;
        for (const option* o = LONG_OPTIONS; o->name; ++o) {
            if (std::strlen(o->name) == length && std::strncmp(o->name, name, length) == 0) return true;
            if (std::strncmp(o->name, name, length) == 0) ++matches;
        }
        return matches >= 1;
    }
    for (const char* c = argument + 1; *c; ++c) {
        if (!isShortOption(*c)) return false;
        if (takesArgument(*c)) return true;  // the rest, or the next argument, is its value
    }
    return true;
}

int optionForm(const int argc, char** argv, const bool decompress, const bool toStdout) {
    Settings s;
    s.umask = ::umask(0);
    ::umask(s.umask);
    s.decompress = decompress;
    s.toStdout = toStdout;
    opterr = 0;
    optind = 1;
    for (int c; (c = ::getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
            case 'z': s.decompress = false; break;
            case 'd': s.decompress = true; break;
            case 'c': s.toStdout = true; break;
            case 'o': s.output = optarg; break;
            case 'k': s.removeInputs = false; break;
            case RM: s.removeInputs = true; break;
            case 'f': s.force = true; break;
            case 't': s.test = true; break;
            case 'l': s.list = true; break;
            case 'q': s.quiet = true; s.verbose = false; break;
            case 'v': s.verbose = true; s.quiet = false; break;
            case 'r': s.recursive = true; break;
            case SYNC: s.sync = true; break;
            case 'S':
                if (!*optarg || std::strchr(optarg, '/')) return usage("invalid suffix '%s'", optarg);
                s.suffix = optarg;
                break;
            case 'T': {
                std::uint64_t n = 0;
                if (!parseCount(optarg, n) || n > 1024) return usage("invalid number of threads '%s' (0 to 1024)", optarg);
                s.threads = n == 0 ? cores() : static_cast<unsigned>(n);
                break;
            }
            case PART_SIZE: {
                std::uint64_t n = 0;
                if (!parseCount(optarg, n) || n == 0 || n > MAX_PART)
                    return usage("invalid part size '%s' (1 to %llu bytes)", optarg,
                                 static_cast<unsigned long long>(MAX_PART));
                s.part = n;
                break;
            }
            case 'h':
                std::fputs(OPTION_HELP, stdout);
                return standardOutputPrinted() ? 0 : 1;
            case 'V':
                std::fputs("kestro " KESTRO_TOOL_VERSION "\n", stdout);
                return standardOutputPrinted() ? 0 : 1;
            case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                break;  // one level: accepted, as scripts pass them
            case ':':
                if (optopt) return usage("option requires an argument -- '%c'", optopt);
                return usage("option '%s' requires an argument", argv[optind - 1]);
            default:
                if (optopt) return usage("invalid option -- '%c'", optopt);
                return usage("unrecognized option '%s'", argv[optind - 1]);
        }
    }
    // Testing and listing read compressed data, whatever -z said.
    if (s.test || s.list) s.decompress = true;
    if (s.output && s.toStdout) return usage("-o and -c both name the output");
    if (s.output && (s.test || s.list)) return usage("-o has nothing to write with %s", s.test ? "-t" : "-l");
    if (s.output && argc - optind > 1) return usage("-o names the output of one input, and %d were given", argc - optind);
    Planner planner(s);
    if (optind == argc) planner.operand("-");
    for (int i = optind; i < argc; ++i) planner.operand(argv[i]);
    if (s.output && planner.tasks.size() > 1) return usage("-o names the output of one input, and -r found %zu", planner.tasks.size());
    return runAll(planner.tasks, s);
}
