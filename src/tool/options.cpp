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

#include <getopt.h>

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
    std::size_t start = path.size();
    while (start > 0 && !isPathSeparator(path[start - 1])) --start;
    return path.substr(start);
}

// Whether the user is there to be asked: standard input and error are
// terminals, as gzip and zstd ask.
bool canAsk() { return isTerminal(STANDARD_INPUT_FD) && isTerminal(STANDARD_ERROR_FD); }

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
        PathStatus st;
        if (const int error = pathStatus(name, false, st); error != 0) return refuse(name, std::strerror(error));
        if (st.kind == PathStatus::Kind::directory) {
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

    void file(const std::string& name, const PathStatus& lst, const bool inTree) {
        using Kind = PathStatus::Kind;
        const bool link = lst.kind == Kind::link;
        PathStatus st = lst;
        if (link) {
            // Followed with -f, or where no name is derived; in a tree never
            // into a directory.
            if (!s_.force && derivesName()) return refuse(name, "is a symbolic link -- ignored");
            if (const int error = pathStatus(name, true, st); error != 0) return refuse(name, std::strerror(error));
            if (st.kind == Kind::directory) return refuse(name, "is a symbolic link to a directory -- ignored");
        }
        if (st.kind != Kind::regular && !s_.force) {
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
        using Kind = PathStatus::Kind;
        PathStatus out;
        if (pathStatus(t.output, false, out) == 0) {
            PathStatus target;
            const bool followed = pathStatus(t.output, true, target) == 0;
            PathStatus in;
            if (followed && t.input != "-" && pathStatus(t.input, true, in) == 0 && in.dev == target.dev &&
                in.ino == target.ino) {
                t.failure = "the same file as the input";
            } else if (followed && target.kind != Kind::regular && target.kind != Kind::directory) {
                t.inPlace = true;  // a device or a FIFO: written as it is, never replaced
            } else if (out.kind == Kind::directory) {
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
        std::vector<std::string> names;
        if (const int error = listDirectory(dir, names); error != 0) return refuse(dir, std::strerror(error));
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) { return isTemporaryName(n.c_str()); }),
                    names.end());
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            const std::string path = joinPath(dir, n);
            PathStatus st;
            if (const int error = pathStatus(path, false, st); error != 0) {
                refuse(path, std::strerror(error));
                continue;
            }
            if (st.kind == PathStatus::Kind::directory)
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
            if (r.trailingAt == UNKNOWN_OFFSET)
                std::snprintf(text, sizeof text,
                              "the bytes after the compressed data are not another kestro file (not kestro data)");
            else if (size >= 0)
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
    int fd = -1;  // the stream's, while it is open
    FileStatus st {};
    std::int64_t size = -1;
    const InputCount* count = nullptr;
};

bool openTaskInput(const Task& t, const Settings& s, Worker& w, Input& in, Outcome& o) {
    int fd = -1;
    if (t.input == "-") {
        if (closedAtStart(STANDARD_INPUT_FD)) return fail(o, t.shownInput, std::strerror(EBADF)), false;
        if (s.decompress && !s.list && isTerminal(STANDARD_INPUT_FD) && !s.force)
            return fail(o, t.shownInput, "compressed data is not read from a terminal (use -f to force)"), false;
        fd = duplicateDescriptor(STANDARD_INPUT_FD);
    } else {
        fd = openForReading(t.input, t.followLinks);
        if (fd < 0 && errno == ELOOP) return fail(o, t.shownInput, "is a symbolic link -- ignored"), false;
    }
    if (fd < 0) return fail(o, t.shownInput, std::strerror(errno)), false;
    const auto refuse = [&](const std::string& reason) {
        closeDescriptor(fd);
        return fail(o, t.shownInput, reason), false;
    };
    if (statusOf(fd, in.st) != 0) return refuse(std::strerror(errno));
    if (t.input != "-" && s.decompress && isTerminal(fd) && !s.force)
        return refuse("compressed data is not read from a terminal (use -f to force)");
    if (S_ISREG(in.st.st_mode)) {
        const std::int64_t at = descriptorOffset(fd);
        in.size = at <= 0 ? in.st.st_size : at < in.st.st_size ? in.st.st_size - at : 0;
    }
    if (!S_ISREG(in.st.st_mode) && s.decompress) {
        const Failure f = countedStreamOver(fd, w.counted, w.inBuffer.data(), w.inBuffer.size(), in.stream,
                                            t.shownInput.c_str());
        if (f) return fail(o, t.shownInput, std::strerror(f.error ? f.error : EIO)), false;
        in.count = w.counted.live;
        return true;
    }
    in.stream = streamOn(fd, "rb");
    if (!in.stream) return refuse(std::strerror(errno));
    in.fd = fd;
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
        if (outFd >= 0) closeDescriptor(outFd);
        if (toFile) {
            removeTemporary(temporary);
            disarmTemporary(w.slot);
        }
        fail(o, name, reason);
    };
    if (t.output.empty()) {
        outFd = openNothing();
    } else if (toStandard) {
        if (closedAtStart(STANDARD_OUTPUT_FD)) return giveUp(shownOutput, std::strerror(EBADF));
        FileStatus st {};
        if (statusOf(STANDARD_OUTPUT_FD, st) != 0) return giveUp(shownOutput, std::strerror(errno));
        if (!s.decompress && isTerminal(STANDARD_OUTPUT_FD) && !s.force)
            return giveUp(shownOutput, "compressed data is not written to a terminal (use -f to force)");
        if (S_ISREG(st.st_mode) && S_ISREG(in.st.st_mode) && in.fd >= 0 && sameKeepingFiles(STANDARD_OUTPUT_FD, in.fd))
            return giveUp(shownOutput, "the same file as the input");
        outFd = duplicateDescriptor(STANDARD_OUTPUT_FD);
        canPatch = S_ISREG(st.st_mode) && canPatchDescriptor(STANDARD_OUTPUT_FD);
    } else if (t.inPlace) {
        outFd = openInPlace(t.output);
        if (outFd >= 0 && !s.decompress && isTerminal(outFd) && !s.force)
            return giveUp(shownOutput, "compressed data is not written to a terminal (use -f to force)");
    } else {
        const int error = createArmedTemporary(w.slot, t.output, temporary);
        if (error != 0) return giveUp(shownOutput, std::strerror(error));
        outFd = duplicateDescriptor(temporary.fd);
        canPatch = true;
    }
    if (outFd < 0) return giveUp(shownOutput, std::strerror(errno));
    w.written = CountedOutput{outFd};
    std::FILE* const out = countedWriter(w.written, w.outBuffer.data(), w.outBuffer.size());
    if (!out) return giveUp(shownOutput, std::strerror(errno));
    outFd = -1;  // the stream's now
    const bool patching = toStandard && canPatch && !s.decompress && in.size < 0;
    if (patching) {
        standardTarget.standardStart = standardOutputOffset();
        discardOnSignal(standardTarget);
    }

    const MemberResult r = s.decompress ? decompressMembers(in.stream, in.size, in.count, out, &o.progress)
                                        : compressMembers(in.stream, in.size, out, canPatch, s.part, w.coding, &o.progress);
    std::fclose(in.stream);
    in.fd = -1;
    std::string failure;
    std::string failedName = r.error == MemberError::write ? shownOutput : t.shownInput;
    if (r.error != MemberError::none) failure = memberReason(r, in.size);
    if (failure.empty() && std::fflush(out) != 0) {
        failure = std::strerror(errno);
        failedName = shownOutput;
    }
    // A complete regular output: on the disk first where it must outlive a
    // power cut, then the input's bits and times, then its name.
    if (failure.empty() && toFile && (s.sync || s.removeInputs)) {
        if (const int error = syncDescriptor(temporary.fd); error != 0) {
            failure = std::strerror(error);
            failedName = shownOutput;
        }
    }
    if (failure.empty() && toFile) giveAttributes(regularTarget(temporary.fd, static_cast<mode_t>(0666 & ~s.umask)), in.st);
    const int closed = closeCountedWriter(w.written, out);
    const std::uint64_t written = w.written.bytes;
    // What the writing thread met, where there is one, is what the run's own
    // writes could only see as a broken pipe.
    if (w.written.writerError != 0 && (failure.empty() || r.error == MemberError::write)) {
        failure = std::strerror(w.written.writerError);
        failedName = shownOutput;
    } else if (closed != 0 && failure.empty()) {
        failure = std::strerror(closed);
        failedName = shownOutput;
    }
    if (patching) {
        if (!failure.empty()) (void)truncateDescriptor(STANDARD_OUTPUT_FD, standardTarget.standardStart);
        standardTarget.standardStart = -1;
        discardOnSignal(standardTarget);
    }
    if (toFile) {
        if (!failure.empty()) {
            removeTemporary(temporary);
        } else {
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
        if (const int error = removeName(t.input); error != 0) return fail(o, t.shownInput, std::strerror(error));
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

    const bool drawing = !s.quiet && isTerminal(STANDARD_ERROR_FD);
    std::uint64_t total = 0;
    for (const Task& t : tasks) {
        PathStatus st;
        if (t.failure.empty() && t.input != "-" && pathStatus(t.input, true, st) == 0 &&
            st.kind == PathStatus::Kind::regular)
            total += static_cast<std::uint64_t>(st.size);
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
    s.umask = currentUmask();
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
                if (!*optarg || std::any_of(optarg, optarg + std::strlen(optarg), isPathSeparator))
                    return usage("invalid suffix '%s'", optarg);
                s.suffix = optarg;
                break;
            case 'T': {
                std::uint64_t n = 0;
                if (!parseCount(optarg, n) || n > 1024) return usage("invalid number of threads '%s' (0 to 1024)", optarg);
                s.threads = n == 0 ? processorCount() : static_cast<unsigned>(n);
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
