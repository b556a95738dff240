// SPDX-License-Identifier: MIT
// End to end: the real binary over a table of cases. Each row gives the
// arguments, the files laid out before the run, and what must hold after it:
// the exit status, the console text, which files exist and what they hold.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "stream_support.h"

namespace {

using namespace kestro_test;
using kestro_test::compressInMemory;

const std::string BANNER =
    "\nFully adaptive arithmetic coder based on zero model (version 1.2)\n"
    "\nkestro codes each byte with one adaptive order-0 frequency model"
    "\ndriving a carry-less 32-bit range coder, and restores it exactly.\n";
const std::string USAGE =
    "\nUsage: kestro e <input_file> <compressed_file>\n"
    "       kestro d <compressed_file> <output_file>\n\n";
// --help ends with a summary of the option form (the one change to this
// form's texts since that form came).
const std::string HELP =
    "A file named - is standard input (first) or standard output (second);\n"
    "with standard output as the output, these messages go to standard error.\n"
    "  tar c dir | kestro e - - | ssh host 'kestro d - - | tar x'\n\n"
    "kestro also takes the options of gzip, xz and zstd (kestro -h):\n"
    "  kestro [-z|-d] [-cfklqrtv] [-T N] [-S SUF] [FILE]...  each FILE to FILE.k, FILE.k to FILE\n"
    "  tar -I 'kestro -z' -cf dir.tar.k dir                  unkestro = kestro -d, kestrocat = kestro -dc\n\n";
const std::string ERR_OPEN = "\nError: can't open file.\n\n";
const std::string ERR_SAME_FILE = "\nError: input and output are the same file.\n\n";
const std::string ERR_NOT_REGULAR = "\nError: input is not a regular file.\n\n";
const std::string ERR_TOO_LARGE =
    "\nError: input file is too large (the limit is 2147483647 bytes).\n\n";
const std::string ERR_WRITE = "\nError: can't write the output file.\n\n";
const std::string ERR_TOO_SHORT = "\nError: compressed file is too short.\n\n";
const std::string ERR_BAD_HEADER = "\nError: compressed file has a damaged header.\n\n";
const std::string WARN_TRUNCATED =
    "\nWarning: compressed data is truncated; the output may be damaged.\n\n";
const std::string ERR_INPUT_LONGER = "\nError: input file is longer than its expected size.\n\n";
const std::string ERR_OUTPUT_IS_STDOUT = "\nError: output file is the same as standard output.\n\n";
const std::string ERR_OUTPUT_BUSY = "\nError: output file is being written by another run.\n\n";
const std::string ERR_LENGTH_IMPOSSIBLE = "\nError: compressed file is far too short for the length in its header.\n\n";
const std::string ERR_TERMINAL_OUT = "\nError: compressed data is not written to a terminal.\n\n";
const std::string ERR_TERMINAL_IN = "\nError: compressed data is not read from a terminal.\n\n";
const std::string ERR_SPOOL = "\nError: can't hold standard input in a temporary file.\n\n";
const std::string WARN_TRAILING =
    "\nWarning: bytes after the compressed data were not used (not kestro data, or files joined).\n\n";

// The lines on standard error, with {in} and {out} for the paths the run was
// given.
const std::string WHY_TRUNCATED = "kestro: {in}: compressed data is truncated; the output may be damaged\n";
const std::string WHY_TOO_SHORT = "kestro: {in}: shorter than its 4-byte header\n";
const std::string WHY_NEGATIVE = "kestro: {in}: negative length in its header\n";
const std::string WHY_IN_MISSING = "kestro: {in}: No such file or directory\n";
const std::string WHY_NOT_REGULAR = "kestro: {in}: not a regular file\n";
const std::string WHY_SAME_FILE = "kestro: {out}: the same file as the input\n";
const std::string WHY_IS_STDOUT = "kestro: {out}: the same file as standard output\n";
const std::string WHY_TOO_BIG = "kestro: {out}: File too large\n";
const std::string WHY_LONGER = "kestro: {in}: longer than its expected size\n";
const std::string WHY_BUSY = "kestro: {out}: locked by another run writing it\n";
const std::string WHY_IMPOSSIBLE = "kestro: {in}: far too short for the length in its header\n";
const std::string WHY_USAGE = "kestro: usage: kestro e|d INPUT OUTPUT (kestro --help)\n";
const std::string WHY_FULL_CONSOLE = "kestro: standard output: No space left on device\n";

std::string whyTrailing(const std::size_t count) {
    return "kestro: {in}: " + std::to_string(count) + (count == 1 ? " byte" : " bytes") +
           " after the compressed data " + (count == 1 ? "was" : "were") +
           " not used (not kestro data, or files joined)\n";
}

// Where the input comes from.
enum class In {
    file,
    missing,
    directory,
    stdinPipe,
    unreadable,
    sparse2GiB,
    long2GiB,        // the input's bytes, then a hole to 2^31 - 1 bytes: a run that lasts
    growing,         // the input's bytes and a hole to 64 MiB, appended to while it is compressed
    procfs,          // /proc/version, whose size the system gives as 0
    fifoNoWriter,    // a FIFO that nobody writes
    fifoLateWriter,  // a FIFO whose writer comes after the run has started, with the input's bytes
    standardPipe,      // "-": standard input is a pipe with the input's bytes
    standardFile,      // "-": standard input is redirected from a file with the input's bytes
    standardTerminal,  // "-": standard input is a terminal
    standardSparse2GiB,  // "-": standard input is redirected from a 2 GiB file that is a hole
    fileNamedDash,     // a file whose name is "-", named by its full path
    devZero,           // /dev/zero, which has no end
    namedTerminal,     // a terminal, named by its path
    standardClosed,    // "-": descriptor 0 was closed when the tool started
    standardPipeHeld,  // "-": a pipe with the input's bytes, whose writer stays until the run ends
};
// What stands at the output path before the run.
enum class Out {
    fresh,
    existing,
    devFull,
    missingDir,
    sameFile,
    hardLink,
    symLink,
    sizeLimit,
    symLinkSizeLimit,  // a link to a fresh file, and a file-size limit
    stdoutFile,        // standard output is redirected onto the output path
    devStdoutFile,     // the output is /dev/stdout, redirected to a file
    devStdoutPipe,     // the output is /dev/stdout, a pipe
    devNull,           // the output is /dev/null, and so is standard output
    busy,              // an existing file that another process holds a write lock on, as a run does
    userFlock,         // an existing file that the user holds an flock(2) lock on, as `flock out kestro ...` does
    standardPipe,        // "-": standard output is a pipe that the test drains; the console goes to standard error
    standardFile,        // "-": standard output is redirected to a file
    standardClosedPipe,  // "-": standard output is a pipe whose reader has gone
    standardTerminal,    // "-": standard output is a terminal
    standardClosed,      // "-": descriptor 1 was closed when the tool started
    namedTerminal,       // a terminal, named by its path
    ownedByAnother,      // an existing file, mode 0664, owned by root in the group of the user who runs the tool
};
// What the console shows after the banner.
// exactly: the whole console is the message, with no banner.
// reportSoFar: the report, and nothing after it (a signal ended the run).
enum class Console { report, usage, message, reportThenMessage, nothing, unseen, exactly, reportSoFar };
// Where the console goes.
enum class Stdout {
    captured,
    closedPipe,  // a pipe whose reader has gone, as after `| head -c0`
    full,        // /dev/full: every write fails
};

struct Expected {
    // console: the output path holds the console text and nothing else
    enum Kind { absent, unchanged, written, console } kind = absent;
    std::size_t size = 0;  // written: the file's length
    Bytes prefix;          // written: its first bytes
    Bytes suffix;          // written: its last bytes
};
Expected absent() { return {}; }
Expected unchanged() { return {Expected::unchanged, 0, {}, {}}; }
Expected exactly(const Bytes& b) { return {Expected::written, b.size(), b, {}}; }
Expected shaped(std::size_t size, const Bytes& prefix, const Bytes& suffix) {
    return {Expected::written, size, prefix, suffix};
}
Expected console() { return {Expected::console, 0, {}, {}}; }

struct Case {
    std::string name;
    std::vector<std::string> args;  // "IN" and "OUT" stand for the laid-out paths
    Bytes input;
    In in = In::file;
    Out out = Out::fresh;
    int status = 0;
    int signal = 0;  // sent once the output has some data
    Console console = Console::report;
    std::string message;  // for Console::message, reportThenMessage and exactly
    Expected output;
    std::string err;  // standard error, exactly; {in} and {out} stand for the paths
    Stdout stdoutTo = Stdout::captured;
    mode_t inputMode = 0;               // the input's permission bits, when not 0
    bool oldInputTimes = false;         // the input's times are set to a day long past
    std::optional<mode_t> outputMode;   // the output's permission bits afterwards
    std::vector<std::pair<std::string, std::string>> environment;
    bool stderrToStdout = false;        // 2>&1
    bool closeStdout = false;           // >&-, whatever the output is
    std::optional<mode_t> signalAtMode; // the signal waits for the output to have these bits, its final ones
};

const std::vector<std::string> E = {"e", "IN", "OUT"};
const std::vector<std::string> D = {"d", "IN", "OUT"};

// The report: "\nTime: %u msecs", and when that is not 0 the speed, N / ms.
void expectReport(const std::string& text, const std::uint32_t n, std::string& rest) {
    const std::string timeLabel = "\nTime: ";
    const std::string msLabel = " msecs";
    ASSERT_EQ(text.substr(0, timeLabel.size()), timeLabel) << "no time line in: " << text;
    const std::size_t digitsEnd = text.find_first_not_of("0123456789", timeLabel.size());
    ASSERT_NE(digitsEnd, timeLabel.size()) << "no time in: " << text;
    ASSERT_NE(digitsEnd, std::string::npos) << "no time unit in: " << text;
    ASSERT_EQ(text.substr(digitsEnd, msLabel.size()), msLabel) << "no time unit in: " << text;
    const auto ms = static_cast<std::uint32_t>(
        std::stoul(text.substr(timeLabel.size(), digitsEnd - timeLabel.size())));
    rest = text.substr(digitsEnd + msLabel.size());
    if (ms == 0) return;
    const std::string speed = "\nSpeed: " + std::to_string(n / ms) + " kb/sec\n\n";
    ASSERT_EQ(rest.substr(0, speed.size()), speed);
    rest = rest.substr(speed.size());
}

std::uint32_t reportedLength(const Case& c) {
    const bool compress = c.args[0] == "e" || c.args[0] == "E";
    if (compress) return static_cast<std::uint32_t>(c.input.size());
    return std::uint32_t{c.input[0]} | std::uint32_t{c.input[1]} << 8 |
           std::uint32_t{c.input[2]} << 16 | std::uint32_t{c.input[3]} << 24;
}

// A file holding the bytes, then a hole up to the size: long inputs that
// cost no disk.
void extendWithHole(const std::string& path, const Bytes& bytes, const off_t size) {
    writeFile(path, bytes);
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << "no sparse file here";
}

std::string withPaths(std::string text, const std::string& in, const std::string& out) {
    for (const auto& [token, path] : {std::pair{std::string("{in}"), in}, {std::string("{out}"), out}})
        for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), path);
    return text;
}

void checkCase(const Case& c) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string in = dir.path("in");
    std::string out = dir.path("out");
    RunOptions options;
    int busy = -1;  // the other run's hold on the output

    switch (c.in) {
        case In::file: writeFile(in, c.input); break;
        case In::missing: break;
        case In::directory: ASSERT_EQ(::mkdir(in.c_str(), 0755), 0); break;
        case In::stdinPipe:
            in = "/dev/stdin";
            options.stdinData = c.input;
            break;
        case In::unreadable:
            writeFile(in, c.input);
            ASSERT_EQ(::chmod(in.c_str(), 0), 0);
            if (const char* const why = runAsNobodyIfRoot(options, dir)) {
                GTEST_SKIP() << why;
            }
            break;
        case In::sparse2GiB: extendWithHole(in, {}, off_t{1} << 31); break;
        case In::long2GiB: extendWithHole(in, c.input, (off_t{1} << 31) - 1); break;
        case In::growing:
            extendWithHole(in, c.input, off_t{64} << 20);
            options.during = OnceOutputGrows{out, 0, in};
            break;
        case In::procfs: in = "/proc/version"; break;
        case In::fifoNoWriter: ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0); break;
        case In::standardPipe:
            in = "-";
            options.stdinData = c.input;
            break;
        case In::standardFile:
            writeFile(in, c.input);
            options.stdinFrom = in;
            break;
        case In::standardSparse2GiB:
            extendWithHole(in, {}, off_t{1} << 31);
            options.stdinFrom = in;
            break;
        case In::standardTerminal:
            in = "-";
            options.stdinTerminal = true;
            break;
        case In::fileNamedDash:
            in = dir.path("-");
            writeFile(in, c.input);
            break;
        case In::fifoLateWriter:
            ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
            options.fifo = in;
            options.fifoData = c.input;
            break;
        case In::devZero: in = "/dev/zero"; break;
        case In::namedTerminal:
            in = "{tty}";
            options.terminalArgument = true;
            break;
        case In::standardClosed:
            in = "-";
            options.stdinClosed = true;
            break;
        case In::standardPipeHeld:
            in = "-";
            options.stdinData = c.input;
            options.holdStdinOpen = true;
            break;
    }
    switch (c.out) {
        case Out::fresh: break;
        case Out::existing: writeFile(out, toBytes("an existing file, to be left alone")); break;
        case Out::devFull: out = "/dev/full"; break;
        case Out::missingDir: out = dir.path("no/such/dir/out"); break;
        case Out::sameFile: out = in; break;
        case Out::hardLink: ASSERT_EQ(::link(in.c_str(), out.c_str()), 0); break;
        case Out::symLink: ASSERT_EQ(::symlink(in.c_str(), out.c_str()), 0); break;
        case Out::sizeLimit: options.fileSizeLimit = 1000; break;
        case Out::symLinkSizeLimit:
            ASSERT_EQ(::symlink(dir.path("target").c_str(), out.c_str()), 0);
            options.fileSizeLimit = 1000;
            break;
        case Out::stdoutFile: options.stdoutTo = out; break;
        case Out::devStdoutFile:
            options.stdoutTo = out;
            out = "/dev/stdout";
            break;
        case Out::devStdoutPipe:
            options.stdoutPipe = true;
            out = "/dev/stdout";
            break;
        case Out::devNull:
            options.stdoutTo = "/dev/null";
            out = "/dev/null";
            break;
        case Out::busy: {
            writeFile(out, toBytes("being written by another run"));
            busy = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(busy, 0);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(busy, F_OFD_SETLK, &lock), 0);
            break;
        }
        case Out::standardPipe:
            options.stdoutPipe = true;
            out = "-";
            break;
        case Out::standardFile: options.stdoutTo = out; break;
        case Out::standardClosedPipe:
            options.stdoutClosedPipe = true;
            out = "-";
            break;
        case Out::standardTerminal:
            options.stdoutTerminal = true;
            out = "-";
            break;
        case Out::userFlock:
            writeFile(out, toBytes("locked by its user, who runs kestro on it"));
            busy = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(busy, 0);
            ASSERT_EQ(::flock(busy, LOCK_EX), 0);
            break;
        case Out::standardClosed:
            out = "-";
            options.stdoutClosed = true;
            break;
        case Out::namedTerminal:
            out = "{tty}";
            options.terminalArgument = true;
            break;
        case Out::ownedByAnother: {
            // Root makes the output and gives the input to an ordinary user,
            // who runs the tool: the output is then another user's.
            if (::geteuid() != 0) GTEST_SKIP() << "a file owned by another user can be made only by root";
            if (const char* const why = runAsNobodyIfRoot(options, dir)) {
                GTEST_SKIP() << why;
            }
            writeFile(out, toBytes("a file of root's, which its group may write"));
            ASSERT_EQ(::chown(out.c_str(), 0, options.runAsGroup), 0);
            ASSERT_EQ(::chmod(out.c_str(), 0664), 0);
            ASSERT_EQ(::chown(in.c_str(), *options.runAs, options.runAsGroup), 0);
            break;
        }
    }
    if (c.inputMode != 0) {
        ASSERT_EQ(::chmod(in.c_str(), c.inputMode), 0);
    }
    // A second after the epoch's billionth, with its nanoseconds: times are
    // copied whole.
    const timespec longAgo = {1000000001, 123456789};
    if (c.oldInputTimes) {
        const timespec times[2] = {longAgo, longAgo};
        ASSERT_EQ(::utimensat(AT_FDCWD, in.c_str(), times, 0), 0);
    }
    if (c.stdoutTo == Stdout::closedPipe) options.stdoutClosedPipe = true;
    if (c.stdoutTo == Stdout::full) options.stdoutTo = "/dev/full";
    options.environment = c.environment;
    options.stderrToStdout = c.stderrToStdout;
    if (c.closeStdout) options.stdoutClosed = true;
    // The files that "-" stands for: the stdin and stdout redirections,
    // named as "-" on the command line.
    const std::string inFile = in;
    const std::string outFile = out;
    if (c.in == In::standardFile || c.in == In::standardSparse2GiB) in = "-";
    if (c.out == Out::standardFile) out = "-";
    if (c.signal != 0) options.during = OnceOutputGrows{outFile, c.signal, {}, c.signalAtMode};
    if (c.signalAtMode) options.umask = 022;
    const bool outIsDevice = c.out == Out::devFull || c.out == Out::devStdoutPipe || c.out == Out::devNull ||
                             c.out == Out::standardClosedPipe || c.out == Out::standardTerminal ||
                             c.out == Out::standardClosed || c.out == Out::namedTerminal;
    const bool outIsStandard = out == "-";
    const std::optional<Bytes> outBefore = outIsDevice ? std::nullopt : readFile(outFile);

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "IN" ? in : a == "OUT" ? out : a);
    const ProcessResult r = runKestro(args, options);
    if (busy >= 0) ::close(busy);

    if (r.skipped) GTEST_SKIP() << r.skipped;
    EXPECT_EQ(r.status, c.status);
    // With the data on standard output the console is on standard error,
    // before the lines that name the files.
    const std::string why = withPaths(c.err, in == "-" ? "standard input" : in == "{tty}" ? r.terminal : in,
                                      out == "-" ? "standard output" : out == "{tty}" ? r.terminal : out);
    std::string consoleText = r.out;
    std::string errText = r.err;
    if (outIsStandard) {
        const std::size_t split = r.err.size() >= why.size() ? r.err.size() - why.size() : 0;
        consoleText = r.err.substr(0, split);
        errText = r.err.substr(split);
    }
    EXPECT_EQ(errText, why) << "standard error has a line for a failure, and nothing else";

    if (c.console == Console::exactly) {
        EXPECT_EQ(consoleText, c.message);
        return;
    }
    if (c.console == Console::unseen || c.stdoutTo != Stdout::captured) {
        EXPECT_EQ(consoleText, "");
    }
    if (c.console != Console::unseen && c.stdoutTo == Stdout::captured) {
        ASSERT_EQ(consoleText.substr(0, BANNER.size()), BANNER);
        const std::string after = consoleText.substr(BANNER.size());
        std::string rest;
        switch (c.console) {
            case Console::unseen:
            case Console::exactly: break;
            case Console::nothing: EXPECT_EQ(after, ""); break;
            case Console::usage: EXPECT_EQ(after, USAGE); break;
            case Console::message: EXPECT_EQ(after, c.message); break;
            case Console::report:
                expectReport(after, reportedLength(c), rest);
                EXPECT_EQ(rest, "\n");
                break;
            case Console::reportThenMessage:
                expectReport(after, reportedLength(c), rest);
                EXPECT_EQ(rest, "\n" + c.message);
                break;
            case Console::reportSoFar:
                expectReport(after, reportedLength(c), rest);
                EXPECT_EQ(rest, "");
                break;
        }
    }

    if (c.in == In::unreadable) {
        ASSERT_EQ(::chmod(in.c_str(), 0644), 0);  // to read it back
    }
    if (c.in == In::file || c.in == In::unreadable || c.in == In::standardFile || c.in == In::fileNamedDash ||
        c.out == Out::ownedByAnother) {
        EXPECT_EQ(readFile(inFile), c.input) << "the input must never change";
    }
    if (outIsDevice) return;
    if (c.outputMode) {
        struct stat st {};
        ASSERT_EQ(::stat(outFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, *c.outputMode) << "the output's permission bits";
        if (c.oldInputTimes) {
            EXPECT_EQ(st.st_mtim.tv_sec, longAgo.tv_sec) << "the output has the input's modification time";
            EXPECT_EQ(st.st_mtim.tv_nsec, longAgo.tv_nsec);
        }
    }
    const std::optional<Bytes> outAfter =
        c.out == Out::standardPipe && !c.closeStdout ? std::optional<Bytes>(toBytes(r.out)) : readFile(outFile);
    switch (c.output.kind) {
        case Expected::console: break;  // read as the console above
        case Expected::absent: EXPECT_FALSE(outAfter) << "no output file may be left"; break;
        case Expected::unchanged: EXPECT_EQ(outAfter, outBefore); break;
        case Expected::written: {
            ASSERT_TRUE(outAfter) << "the output file is missing";
            const Bytes& got = *outAfter;
            EXPECT_EQ(got.size(), c.output.size);
            if (got.size() != c.output.size) break;
            EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(c.output.prefix.size())),
                      c.output.prefix);
            EXPECT_EQ(Bytes(got.end() - static_cast<long>(c.output.suffix.size()), got.end()),
                      c.output.suffix);
            break;
        }
    }
}

// The worked examples, as compressed files.
const Bytes EMPTY_K = hex("00 00 00 00 00 00 00 00");
const Bytes A_K = hex("01 00 00 00 60 9F 60 9F");
const Bytes ABC_K = hex("03 00 00 00 61 0A 48 D0 F3 00");
const Bytes TEN_A_K = hex("0A 00 00 00 60 FF ED DF 5D 0F 08");
const Bytes HELLO_K = hex("0B 00 00 00 67 F7 33 10 F6 87 66 05 E6 C1 51 B0 00");
const Bytes FIVE_THOUSAND_A_K = hex(
    "88 13 00 00 60 FF ED E0 C4 7E A4 F9 7B 86 5A A7 AA 10 1B C3 30 F7 6D 9C 45 6F 72 19");

Bytes withoutLast(Bytes b) {
    b.pop_back();
    return b;
}
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file that is not kestro data, whose first four bytes read as a small
// length: a binary record file, a count and then its entries.
const Bytes RECORDS = concat(hex("05 00 00 00"), toBytes("five entries follow, then the end of the file\n"));

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::vector<Case> cases() {
    const Bytes hello = toBytes("hello world");
    Bytes fromRecords;
    kestro_test::decompressInMemory(RECORDS, fromRecords);
    const auto recordsLeft = RECORDS.size() - static_cast<std::size_t>(consumedByDecoder(RECORDS));
    const Bytes joined = concat(HELLO_K, FIVE_THOUSAND_A_K);
    // Several of the pieces in which input of unknown length is read.
    const Bytes text = textLike(300000, 7);
    Bytes textK;
    compressInMemory(text, static_cast<std::int32_t>(text.size()), textK);
    const std::vector<std::string> E_STDIO = {"e", "-", "-"};
    const std::vector<std::string> D_STDIO = {"d", "-", "-"};
    return {
        // Compressing: the exact bytes of the format.
        {.name = "empty input", .args = E, .input = {}, .output = exactly(EMPTY_K)},
        {.name = "one byte", .args = E, .input = {0x61}, .output = exactly(A_K)},
        {.name = "abc", .args = E, .input = toBytes("abc"), .output = exactly(ABC_K)},
        {.name = "ten a", .args = E, .input = repeat(0x61, 10), .output = exactly(TEN_A_K)},
        {.name = "hello world", .args = E, .input = hello, .output = exactly(HELLO_K)},
        {.name = "upper-case E", .args = {"E", "IN", "OUT"}, .input = hello, .output = exactly(HELLO_K)},
        {.name = "5000 a, across the first rescale",
         .args = E,
         .input = repeat(0x61, 5000),
         .output = exactly(FIVE_THOUSAND_A_K)},
        {.name = "all byte values once",
         .args = E,
         .input = ascending(256),
         .output = shaped(355, hex("00 01 00 00 00 0F FD 63 43 D8 43 DC"), hex("FC 3E AC FC 78 06"))},
        {.name = "total reaches the limit exactly, then passes it",
         .args = E,
         .input = ascending(10231),
         .output = shaped(10450, hex("F7 27 00 00"), hex("0F 32 18 DF 92 00"))},
        {.name = "output exists: truncated and rewritten",
         .args = E,
         .input = {0x61},
         .out = Out::existing,
         .output = exactly(A_K)},

        // A completed output gets the input's permission bits and times, as
        // gzip's does: a private file's compressed copy stays private.
        {.name = "a private input gives a private output",
         .args = E,
         .input = hello,
         .output = exactly(HELLO_K),
         .inputMode = 0600,
         .outputMode = 0600},
        {.name = "a group-readable input",
         .args = E,
         .input = hello,
         .output = exactly(HELLO_K),
         .inputMode = 0640,
         .outputMode = 0640},
        {.name = "an executable input",
         .args = E,
         .input = hello,
         .output = exactly(HELLO_K),
         .inputMode = 0755,
         .outputMode = 0755},
        {.name = "the input's times",
         .args = E,
         .input = hello,
         .output = exactly(HELLO_K),
         .inputMode = 0644,
         .oldInputTimes = true,
         .outputMode = 0644},
        {.name = "d a private compressed file and its times",
         .args = D,
         .input = HELLO_K,
         .output = exactly(hello),
         .inputMode = 0600,
         .oldInputTimes = true,
         .outputMode = 0600},
        {.name = "an existing output rewritten from a private input",
         .args = E,
         .input = hello,
         .out = Out::existing,
         .output = exactly(HELLO_K),
         .inputMode = 0600,
         .outputMode = 0600},
        {.name = "d from a pipe: a new file's default bits",
         .args = D,
         .input = HELLO_K,
         .in = In::stdinPipe,
         .output = exactly(hello),
         .outputMode = 0666 & ~currentUmask()},

        // Decompressing the examples back.
        {.name = "d empty", .args = D, .input = EMPTY_K, .output = exactly({})},
        {.name = "d one byte", .args = D, .input = A_K, .output = exactly({0x61})},
        {.name = "d abc", .args = D, .input = ABC_K, .output = exactly(toBytes("abc"))},
        {.name = "d ten a", .args = D, .input = TEN_A_K, .output = exactly(repeat(0x61, 10))},
        {.name = "d hello world", .args = D, .input = HELLO_K, .output = exactly(hello)},
        {.name = "upper-case D", .args = {"D", "IN", "OUT"}, .input = HELLO_K, .output = exactly(hello)},
        {.name = "d 5000 a", .args = D, .input = FIVE_THOUSAND_A_K, .output = exactly(repeat(0x61, 5000))},
        {.name = "d from a pipe", .args = D, .input = HELLO_K, .in = In::stdinPipe, .output = exactly(hello)},

        // "-" for standard input and output, in every combination: the
        // tool's bytes, and the console on standard error when the data is
        // on standard output. Standard input of unknown length goes through
        // a temporary file into a pipe, and straight into a file (or a
        // standard output that is one) whose header is patched at the end.
        {.name = "e - -: a pipe to a pipe",
         .args = E_STDIO,
         .input = hello,
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .output = exactly(HELLO_K)},
        {.name = "e - -: a pipe to a pipe, in many pieces",
         .args = E_STDIO,
         .input = text,
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .output = exactly(textK)},
        {.name = "e - OUT: a pipe to a file, the header patched",
         .args = {"e", "-", "OUT"},
         .input = text,
         .in = In::standardPipe,
         .output = exactly(textK)},
        {.name = "e - -: a pipe to standard output redirected to a file",
         .args = E_STDIO,
         .input = text,
         .in = In::standardPipe,
         .out = Out::standardFile,
         .output = exactly(textK)},
        {.name = "e - -: a file as standard input",
         .args = E_STDIO,
         .input = hello,
         .in = In::standardFile,
         .out = Out::standardPipe,
         .output = exactly(HELLO_K)},
        {.name = "e IN -: a file to a pipe", .args = {"e", "IN", "-"}, .input = hello, .out = Out::standardPipe,
         .output = exactly(HELLO_K)},
        {.name = "e - -: empty input", .args = E_STDIO, .input = {}, .in = In::standardPipe, .out = Out::standardPipe,
         .output = exactly(EMPTY_K)},
        {.name = "e - OUT: empty input", .args = {"e", "-", "OUT"}, .input = {}, .in = In::standardPipe,
         .output = exactly(EMPTY_K)},
        {.name = "d - -: a pipe to a pipe",
         .args = D_STDIO,
         .input = FIVE_THOUSAND_A_K,
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .output = exactly(repeat(0x61, 5000))},
        {.name = "d - OUT: a pipe to a file", .args = {"d", "-", "OUT"}, .input = textK, .in = In::standardPipe,
         .output = exactly(text)},
        {.name = "d IN -: a file to a pipe", .args = {"d", "IN", "-"}, .input = textK, .out = Out::standardPipe,
         .output = exactly(text)},
        {.name = "d - -: a file as standard input, to a file as standard output",
         .args = D_STDIO,
         .input = HELLO_K,
         .in = In::standardFile,
         .out = Out::standardFile,
         .output = exactly(hello)},
        {.name = "d - -: empty data", .args = D_STDIO, .input = EMPTY_K, .in = In::standardPipe,
         .out = Out::standardPipe, .output = exactly({})},
        {.name = "d - -: a cut file, with the warning on standard error",
         .args = D_STDIO,
         .input = withoutLast(HELLO_K),
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly(hello),
         .err = WHY_TRUNCATED},
        {.name = "d - -: files joined, counted to the end of the pipe",
         .args = D_STDIO,
         .input = joined,
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRAILING,
         .output = exactly(hello),
         .err = whyTrailing(FIVE_THOUSAND_A_K.size())},
        {.name = "d - -: too short for a header",
         .args = D_STDIO,
         .input = hex("01 00"),
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_TOO_SHORT,
         .output = exactly({}),
         .err = WHY_TOO_SHORT},
        {.name = "e IN -: a pipe whose reader has gone",
         .args = {"e", "IN", "-"},
         .input = text,
         .out = Out::standardClosedPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .err = "kestro: {out}: Broken pipe\n"},
        {.name = "e IN -: compressed data to a terminal",
         .args = {"e", "IN", "-"},
         .input = hello,
         .out = Out::standardTerminal,
         .status = 1,
         .console = Console::message,
         .message = ERR_TERMINAL_OUT,
         .err = "kestro: {out}: is a terminal\n"},
        {.name = "d - OUT: compressed data from a terminal",
         .args = {"d", "-", "OUT"},
         .in = In::standardTerminal,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_TERMINAL_IN,
         .output = unchanged(),
         .err = "kestro: {in}: is a terminal\n"},
        {.name = "e - OUT: standard input is the output file",
         .args = {"e", "-", "OUT"},
         .input = hello,
         .in = In::standardFile,
         .out = Out::sameFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged(),
         .err = WHY_SAME_FILE},
        {.name = "e - -: a temporary directory that is not one",
         .args = E_STDIO,
         .input = hello,
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_SPOOL,
         .output = exactly({}),
         .err = "kestro: TMPDIR /dev/null: Not a directory\n",
         .environment = {{"TMPDIR", "/dev/null"}}},
        {.name = "e - -: a TMPDIR that does not exist, named as TMPDIR",
         .args = E_STDIO,
         .input = hello,
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_SPOOL,
         .output = exactly({}),
         .err = "kestro: TMPDIR /no/such/dir: No such file or directory\n",
         .environment = {{"TMPDIR", "/no/such/dir"}}},
        {.name = "a file named - is a file", .args = E, .input = hello, .in = In::fileNamedDash,
         .output = exactly(HELLO_K)},
        {.name = "e - -: a regular standard input of 2^31 bytes",
         .args = E_STDIO,
         .in = In::standardSparse2GiB,
         .out = Out::standardPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_TOO_LARGE,
         .output = exactly({}),
         .err = "kestro: {in}: larger than 2147483647 bytes\n"},

        // Standard error that is the data itself (2>&1, and nohup from a
        // terminal): nothing is printed into it; the status still tells.
        {.name = "e IN - 2>&1 into a file: the data alone",
         .args = {"e", "IN", "-"},
         .input = text,
         .out = Out::standardFile,
         .console = Console::unseen,
         .output = exactly(textK),
         .stderrToStdout = true},
        {.name = "e - - 2>&1 into one pipe: the data alone",
         .args = E_STDIO,
         .input = text,
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .console = Console::unseen,
         .output = exactly(textK),
         .stderrToStdout = true},
        {.name = "d IN - 2>&1 into a file",
         .args = {"d", "IN", "-"},
         .input = HELLO_K,
         .out = Out::standardFile,
         .console = Console::unseen,
         .output = exactly(hello),
         .stderrToStdout = true},
        {.name = "d IN - 2>&1 with bytes after the data: the status tells, the data stays pure",
         .args = {"d", "IN", "-"},
         .input = concat(HELLO_K, toBytes("trailing bytes")),
         .out = Out::standardFile,
         .status = 1,
         .console = Console::unseen,
         .output = exactly(hello),
         .stderrToStdout = true},
        {.name = "e - - 2>&1: a failure prints nothing into the data",
         .args = E_STDIO,
         .input = hello,
         .in = In::standardPipe,
         .out = Out::standardPipe,
         .status = 1,
         .console = Console::unseen,
         .output = exactly({}),
         .environment = {{"TMPDIR", "/dev/null"}},
         .stderrToStdout = true},

        // A "-" for a descriptor that was closed when the tool started is
        // no empty input and no output that keeps nothing.
        {.name = "e IN - with standard output closed",
         .args = {"e", "IN", "-"},
         .input = hello,
         .out = Out::standardClosed,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .err = "kestro: {out}: Bad file descriptor\n"},
        {.name = "e - OUT with standard input closed",
         .args = {"e", "-", "OUT"},
         .in = In::standardClosed,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .output = absent(),
         .err = "kestro: {in}: Bad file descriptor\n"},
        {.name = "d - OUT with standard input closed",
         .args = {"d", "-", "OUT"},
         .in = In::standardClosed,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .output = absent(),
         .err = "kestro: {in}: Bad file descriptor\n"},
        {.name = "--version with standard output closed",
         .args = {"--version"},
         .status = 1,
         .console = Console::unseen,
         .err = "kestro: standard output: Bad file descriptor\n",
         .closeStdout = true},
        {.name = "--help with standard output closed",
         .args = {"--help"},
         .status = 1,
         .console = Console::unseen,
         .err = "kestro: standard output: Bad file descriptor\n",
         .closeStdout = true},
        {.name = "a run whose console was closed still completes",
         .args = E,
         .input = hello,
         .console = Console::unseen,
         .output = exactly(HELLO_K),
         .closeStdout = true},

        // Compressed data from a pipe has no size to check its header
        // against until it ends: then the same bound as for a file applies,
        // and data that is no kestro data is refused, its output removed.
        {.name = "d - OUT: text from a pipe, refused as the same bytes in a file are",
         .args = {"d", "-", "OUT"},
         .input = toBytes("hello world\n"),
         .in = In::standardPipe,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_LENGTH_IMPOSSIBLE,
         .output = absent(),
         .err = WHY_IMPOSSIBLE},
        {.name = "d /dev/stdin OUT: text from a pipe named by its path",
         .args = D,
         .input = toBytes("hello world\n"),
         .in = In::stdinPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_LENGTH_IMPOSSIBLE,
         .output = absent(),
         .err = WHY_IMPOSSIBLE},
        {.name = "d FIFO OUT: text from a FIFO",
         .args = D,
         .input = toBytes("hello world\n"),
         .in = In::fifoLateWriter,
         .status = 1,
         .console = Console::message,
         .message = ERR_LENGTH_IMPOSSIBLE,
         .output = absent(),
         .err = WHY_IMPOSSIBLE},
        {.name = "d - OUT: 200 kB of noise that claims 2 GiB, from a pipe",
         .args = {"d", "-", "OUT"},
         .input = concat(hex("FF FF FF 7F"), uniform(200000, 6)),
         .in = In::standardPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_LENGTH_IMPOSSIBLE,
         .output = absent(),
         .err = WHY_IMPOSSIBLE},
        {.name = "d - OUT: from a pipe, the longest length eight bytes may claim, decoded as data cut short",
         .args = {"d", "-", "OUT"},
         .input = hex("10 0B 10 00 12 34 56 78"),
         .in = In::standardPipe,
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = shaped(2832 + (1 << 20), {}, {}),
         .err = WHY_TRUNCATED},
        {.name = "d - OUT: from a pipe, one byte longer than that",
         .args = {"d", "-", "OUT"},
         .input = hex("11 0B 10 00 12 34 56 78"),
         .in = In::standardPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_LENGTH_IMPOSSIBLE,
         .output = absent(),
         .err = WHY_IMPOSSIBLE},

        // What follows the coded data is counted to the end of a file or a
        // pipe, and only so far from anything that may have no end.
        {.name = "d /dev/zero: the bytes after the data counted only so far",
         .args = D,
         .input = hex("00 00 00 00"),  // what the run reads first, for the report
         .in = In::devZero,
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRAILING,
         .output = exactly({}),
         .err = "kestro: {in}: at least 65536 bytes after the compressed data were not used (not kestro data, or "
                "files joined)\n"},
        {.name = "d - OUT: more than 64 MiB after the data in a pipe",
         .args = {"d", "-", "OUT"},
         .input = concat(HELLO_K, repeat(0, (64u << 20) + 1)),
         .in = In::standardPipe,
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRAILING,
         .output = exactly(hello),
         .err = "kestro: {in}: at least 67108864 bytes after the compressed data were not used (not kestro data, "
                "or files joined)\n"},

        // A terminal is a terminal whatever its name.
        {.name = "e IN TTY: compressed data is not written to a terminal named by its path",
         .args = E,
         .input = hello,
         .out = Out::namedTerminal,
         .status = 1,
         .console = Console::message,
         .message = ERR_TERMINAL_OUT,
         .err = "kestro: {out}: is a terminal\n"},
        {.name = "d TTY OUT: nor read from one",
         .args = D,
         .in = In::namedTerminal,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_TERMINAL_IN,
         .output = unchanged(),
         .err = "kestro: {in}: is a terminal\n"},

        // An existing output that this user cannot make private.
        {.name = "another user's output that would show a private input to its group: refused, untouched",
         .args = E,
         .input = hello,
         .out = Out::ownedByAnother,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .output = unchanged(),
         .err = "kestro: {out}: would make private data readable by others (mode 0664, owned by another user)\n",
         .inputMode = 0600},
        {.name = "d another user's output and a private compressed file: refused, untouched",
         .args = D,
         .input = HELLO_K,
         .out = Out::ownedByAnother,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .output = unchanged(),
         .err = "kestro: {out}: would make private data readable by others (mode 0664, owned by another user)\n",
         .inputMode = 0600},
        {.name = "another user's output no more readable than the input: written",
         .args = E,
         .input = hello,
         .out = Out::ownedByAnother,
         .output = exactly(HELLO_K),
         .inputMode = 0644},

        // Bytes after the coded data: the output is what the coded data
        // defines, as without them, and the run says they were not used.
        {.name = "d bytes appended after the coded data",
         .args = D,
         .input = concat(HELLO_K, toBytes("trailing bytes")),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRAILING,
         .output = exactly(hello),
         .err = whyTrailing(14)},
        {.name = "d one byte after the coded data",
         .args = D,
         .input = concat(HELLO_K, {0x00}),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRAILING,
         .output = exactly(hello),
         .err = whyTrailing(1)},
        {.name = "d two files joined: the first is decoded",
         .args = D,
         .input = joined,
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRAILING,
         .output = exactly(hello),
         .err = whyTrailing(FIVE_THOUSAND_A_K.size())},
        {.name = "d two files joined, from a pipe",
         .args = D,
         .input = joined,
         .in = In::stdinPipe,
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRAILING,
         .output = exactly(hello),
         .err = whyTrailing(FIVE_THOUSAND_A_K.size())},
        {.name = "d a file that is not kestro data",
         .args = D,
         .input = RECORDS,
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRAILING,
         .output = exactly(fromRecords),
         .err = whyTrailing(recordsLeft)},

        // Damaged compressed data: N bytes are still written, as defined, and kept.
        {.name = "d header only",
         .args = D,
         .input = hex("03 00 00 00"),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly(hex("FF FF FF")),
         .err = WHY_TRUNCATED},
        {.name = "d one coded byte of four",
         .args = D,
         .input = hex("01 00 00 00 60"),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly(hex("FF")),
         .err = WHY_TRUNCATED},
        {.name = "d hello world without its last byte",
         .args = D,
         .input = withoutLast(HELLO_K),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly(hello),
         .err = WHY_TRUNCATED},
        {.name = "d zero length, no coded data",
         .args = D,
         .input = hex("00 00 00 00"),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly({}),
         .err = WHY_TRUNCATED},
        {.name = "d empty file",
         .args = D,
         .input = {},
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_TOO_SHORT,
         .output = unchanged(),
         .err = WHY_TOO_SHORT},
        {.name = "d three bytes",
         .args = D,
         .input = hex("01 00 00"),
         .status = 1,
         .console = Console::message,
         .message = ERR_TOO_SHORT,
         .output = absent(),
         .err = WHY_TOO_SHORT},
        {.name = "d negative length",
         .args = D,
         .input = hex("FF FF FF FF 00 00 00 00"),
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_BAD_HEADER,
         .output = unchanged(),
         .err = WHY_NEGATIVE},
        {.name = "d most negative length",
         .args = D,
         .input = hex("00 00 00 80 00 00 00 00"),
         .status = 1,
         .console = Console::message,
         .message = ERR_BAD_HEADER,
         .output = absent(),
         .err = WHY_NEGATIVE},

        // A length that no file of its size can hold, complete: refused before
        // the output is opened. Eight bytes hold at most 2832 bytes complete;
        // up to 1 MiB more still decodes, as data cut short.
        {.name = "d six bytes of text read as a header",
         .args = D,
         .input = toBytes("notes\n"),
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_LENGTH_IMPOSSIBLE,
         .output = unchanged(),
         .err = WHY_IMPOSSIBLE},
        {.name = "d the longest length eight bytes may claim, decoded as data cut short",
         .args = D,
         .input = hex("10 0B 10 00 12 34 56 78"),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = shaped(2832 + (1 << 20), {}, {}),
         .err = WHY_TRUNCATED},
        {.name = "d one byte longer than that",
         .args = D,
         .input = hex("11 0B 10 00 12 34 56 78"),
         .status = 1,
         .console = Console::message,
         .message = ERR_LENGTH_IMPOSSIBLE,
         .output = absent(),
         .err = WHY_IMPOSSIBLE},

        // Another run writing the same output: refused, and that run's file
        // is left as it is.
        {.name = "output locked by another run",
         .args = E,
         .input = hello,
         .out = Out::busy,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_BUSY,
         .output = unchanged(),
         .err = WHY_BUSY},
        {.name = "d output locked by another run",
         .args = D,
         .input = HELLO_K,
         .out = Out::busy,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_BUSY,
         .output = unchanged(),
         .err = WHY_BUSY},
        // The user's own lock (flock(1): `flock out kestro e in out`) is not
        // another run's.
        {.name = "output under its user's flock",
         .args = E,
         .input = hello,
         .out = Out::userFlock,
         .output = exactly(HELLO_K)},
        {.name = "d output under its user's flock",
         .args = D,
         .input = HELLO_K,
         .out = Out::userFlock,
         .output = exactly(hello)},

        // The console's reader has gone (| head): the messages are lost, the
        // run is not.
        {.name = "console into a pipe nobody reads",
         .args = E,
         .input = hello,
         .out = Out::existing,
         .console = Console::unseen,
         .output = exactly(HELLO_K),
         .stdoutTo = Stdout::closedPipe},
        {.name = "d console into a pipe nobody reads",
         .args = D,
         .input = FIVE_THOUSAND_A_K,
         .console = Console::unseen,
         .output = exactly(repeat(0x61, 5000)),
         .stdoutTo = Stdout::closedPipe},
        {.name = "a failure with the console into a pipe nobody reads",
         .args = E,
         .in = In::missing,
         .status = 1,
         .console = Console::unseen,
         .err = WHY_IN_MISSING,
         .stdoutTo = Stdout::closedPipe},

        // The command line.
        {.name = "--help", .args = {"--help"}, .console = Console::message, .message = USAGE + HELP},
        {.name = "--version", .args = {"--version"}, .console = Console::exactly, .message = "kestro 1.5.0\n"},
        // These two print the product: a console that cannot take it fails
        // them. A run's console is not its product: the run completes.
        {.name = "--help into a full console",
         .args = {"--help"},
         .status = 1,
         .console = Console::unseen,
         .err = WHY_FULL_CONSOLE,
         .stdoutTo = Stdout::full},
        {.name = "--version into a full console",
         .args = {"--version"},
         .status = 1,
         .console = Console::unseen,
         .err = WHY_FULL_CONSOLE,
         .stdoutTo = Stdout::full},
        {.name = "a run with its console into a full device",
         .args = E,
         .input = hello,
         .console = Console::unseen,
         .output = exactly(HELLO_K),
         .stdoutTo = Stdout::full},
        {.name = "--help among other arguments",
         .args = {"--help", "IN", "OUT"},
         .input = hello,
         .status = 2,
         .console = Console::usage, .err = WHY_USAGE},
        {.name = "no arguments", .args = {}, .status = 2, .console = Console::usage, .err = WHY_USAGE},
        {.name = "usage error with - as the output: the usage text on standard error",
         .args = {"x", "IN", "-"},
         .input = hello,
         .out = Out::standardPipe,
         .status = 2,
         .console = Console::usage,
         .output = exactly({}),
         .err = WHY_USAGE},
        {.name = "two arguments", .args = {"e", "IN"}, .status = 2, .console = Console::usage, .err = WHY_USAGE},
        {.name = "four arguments", .args = {"e", "IN", "OUT", "x"}, .status = 2, .console = Console::usage, .err = WHY_USAGE},
        {.name = "mode x", .args = {"x", "IN", "OUT"}, .input = hello, .status = 2, .console = Console::usage, .err = WHY_USAGE},
        {.name = "mode ee", .args = {"ee", "IN", "OUT"}, .input = hello, .status = 2, .console = Console::usage, .err = WHY_USAGE},
        {.name = "mode -e", .args = {"-e", "IN", "OUT"}, .input = hello, .status = 2, .console = Console::usage, .err = WHY_USAGE},
        {.name = "empty mode", .args = {"", "IN", "OUT"}, .input = hello, .status = 2, .console = Console::usage, .err = WHY_USAGE},
        {.name = "mode compress",
         .args = {"compress", "IN", "OUT"},
         .input = hello,
         .status = 2,
         .console = Console::usage, .err = WHY_USAGE},
        {.name = "mode x leaves an existing output alone",
         .args = {"x", "IN", "OUT"},
         .input = hello,
         .out = Out::existing,
         .status = 2,
         .console = Console::usage,
         .output = unchanged(), .err = WHY_USAGE},

        // Files that cannot be used.
        {.name = "missing input",
         .args = E,
         .in = In::missing,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .err = WHY_IN_MISSING},
        {.name = "missing input leaves an existing output alone",
         .args = D,
         .in = In::missing,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .output = unchanged(),
         .err = WHY_IN_MISSING},
        {.name = "unreadable input",
         .args = E,
         .input = hello,
         .in = In::unreadable,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .err = "kestro: {in}: Permission denied\n"},
        {.name = "output in a missing directory",
         .args = E,
         .input = hello,
         .out = Out::missingDir,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .err = "kestro: {out}: No such file or directory\n"},
        {.name = "d output in a missing directory",
         .args = D,
         .input = HELLO_K,
         .out = Out::missingDir,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .err = "kestro: {out}: No such file or directory\n"},
        {.name = "directory as input",
         .args = E,
         .in = In::directory,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_NOT_REGULAR,
         .output = unchanged(),
         .err = WHY_NOT_REGULAR},
        {.name = "d directory as input",
         .args = D,
         .in = In::directory,
         .status = 1,
         .console = Console::message,
         .message = ERR_NOT_REGULAR,
         .err = WHY_NOT_REGULAR},
        {.name = "pipe as input: its size is unknown",
         .args = E,
         .input = hello,
         .in = In::stdinPipe,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_NOT_REGULAR,
         .output = unchanged(),
         .err = WHY_NOT_REGULAR},
        {.name = "input of 2^31 bytes",
         .args = E,
         .in = In::sparse2GiB,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_TOO_LARGE,
         .output = unchanged(),
         .err = "kestro: {in}: larger than 2147483647 bytes\n"},

        // The input is the output: refused before anything is truncated.
        {.name = "same path",
         .args = E,
         .input = hello,
         .out = Out::sameFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged(),
         .err = WHY_SAME_FILE},
        {.name = "hard link",
         .args = E,
         .input = hello,
         .out = Out::hardLink,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged(),
         .err = WHY_SAME_FILE},
        {.name = "symbolic link",
         .args = E,
         .input = hello,
         .out = Out::symLink,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged(),
         .err = WHY_SAME_FILE},
        {.name = "d same path",
         .args = D,
         .input = HELLO_K,
         .out = Out::sameFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged(),
         .err = WHY_SAME_FILE},
        {.name = "d hard link",
         .args = D,
         .input = HELLO_K,
         .out = Out::hardLink,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged(),
         .err = WHY_SAME_FILE},
        {.name = "d symbolic link",
         .args = D,
         .input = HELLO_K,
         .out = Out::symLink,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged(),
         .err = WHY_SAME_FILE},

        // Writes that fail.
        {.name = "full disk",
         .args = E,
         .input = hello,
         .out = Out::devFull,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .err = "kestro: {out}: No space left on device\n"},
        {.name = "d full disk",
         .args = D,
         .input = HELLO_K,
         .out = Out::devFull,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .err = "kestro: {out}: No space left on device\n"},
        {.name = "file size limit, SIGXFSZ at its default: the partial output is removed",
         .args = E,
         .input = uniform(100000, 1),
         .out = Out::sizeLimit,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .output = absent(),
         .err = WHY_TOO_BIG},
        {.name = "d file size limit: the partial output is removed",
         .args = D,
         .input = FIVE_THOUSAND_A_K,
         .out = Out::sizeLimit,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .output = absent(),
         .err = WHY_TOO_BIG},
        // Through a link the file itself is emptied; the link stays.
        {.name = "file size limit through a symbolic link: its target keeps nothing",
         .args = E,
         .input = uniform(100000, 1),
         .out = Out::symLinkSizeLimit,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .output = exactly({}),
         .err = WHY_TOO_BIG},
        {.name = "d file size limit through a symbolic link: its target keeps nothing",
         .args = D,
         .input = FIVE_THOUSAND_A_K,
         .out = Out::symLinkSizeLimit,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .output = exactly({}),
         .err = WHY_TOO_BIG},

        // The output is where the console goes: refused before anything is
        // written, or the messages would end up in the data.
        {.name = "output is /dev/stdout, redirected to a file",
         .args = E,
         .input = hello,
         .out = Out::devStdoutFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_IS_STDOUT,
         .output = console(),
         .err = WHY_IS_STDOUT},
        {.name = "standard output redirected onto the output",
         .args = E,
         .input = hello,
         .out = Out::stdoutFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_IS_STDOUT,
         .output = console(),
         .err = WHY_IS_STDOUT},
        {.name = "d standard output redirected onto the output",
         .args = D,
         .input = HELLO_K,
         .out = Out::stdoutFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_IS_STDOUT,
         .output = console(),
         .err = WHY_IS_STDOUT},
        {.name = "d output is /dev/stdout, a pipe",
         .args = D,
         .input = HELLO_K,
         .out = Out::devStdoutPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_IS_STDOUT,
         .err = WHY_IS_STDOUT},
        // Nothing is kept there, so checking a file this way stays possible.
        {.name = "d to /dev/null with the console there too",
         .args = D,
         .input = HELLO_K,
         .out = Out::devNull,
         .console = Console::unseen},

        // An input longer than the size it was taken to have.
        {.name = "procfs input, whose size is given as 0",
         .args = E,
         .in = In::procfs,
         .status = 1,
         .console = Console::message,
         .message = ERR_INPUT_LONGER,
         .output = absent(),
         .err = WHY_LONGER},
        {.name = "input that grows while it is compressed",
         .args = E,
         .input = uniform(1 << 20, 3),
         .in = In::growing,
         .status = 1,
         .console = Console::message,
         .message = ERR_INPUT_LONGER,
         .output = absent(),
         .err = WHY_LONGER},

        // FIFOs: opening one cannot block the run.
        {.name = "FIFO with no writer: refused at once",
         .args = E,
         .in = In::fifoNoWriter,
         .status = 1,
         .console = Console::message,
         .message = ERR_NOT_REGULAR,
         .output = absent(),
         .err = WHY_NOT_REGULAR},
        {.name = "d from a FIFO whose writer comes later",
         .args = D,
         .input = HELLO_K,
         .in = In::fifoLateWriter,
         .output = exactly(hello)},
    };
}

// A header of 2^31 - 1 and 2 MiB of noise: a decoding run of a minute.
Bytes longDecodeInput() { return concat(hex("FF FF FF 7F"), uniform(2 << 20, 9)); }

// Each terminating signal in both directions, sent once the run has written
// some output: no output is left, and the run ends as killed by the signal.
std::vector<Case> signalCases() {
    // A length no run gets near before the signal: decoding the largest
    // length from 2 MiB of noise (enough bytes to make any length possible),
    // or coding a 2 GiB input that is mostly a hole.
    const Bytes longDecode = longDecodeInput();
    std::vector<Case> rows;
    for (const auto& [sig, name] : {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
        // Standard output written with its header still to patch goes back
        // to where the run found it, as after a failure.
        rows.push_back({.name = std::string(name) + " while e - - into a file waits for the end of its input",
                        .args = {"e", "-", "-"},
                        .input = uniform(3 << 20, 5),
                        .in = In::standardPipeHeld,
                        .out = Out::standardFile,
                        .status = 128 + sig,
                        .signal = sig,
                        .console = Console::nothing,
                        .output = exactly({})});
        // A complete output is finished before what follows the data is
        // counted, and a signal then leaves it.
        rows.push_back({.name = std::string(name) + " after d - OUT has its output, while it counts what follows",
                        .args = {"d", "-", "OUT"},
                        .input = FIVE_THOUSAND_A_K,
                        .in = In::standardPipeHeld,
                        .status = 128 + sig,
                        .signal = sig,
                        .console = Console::reportSoFar,
                        .output = exactly(repeat(0x61, 5000)),
                        .signalAtMode = 0644});
        rows.push_back({.name = std::string(name) + " while compressing",
                        .args = E,
                        .input = uniform(1 << 20, 4),
                        .in = In::long2GiB,
                        .status = 128 + sig,
                        .signal = sig,
                        .console = Console::nothing,
                        .output = absent()});
        rows.push_back({.name = std::string(name) + " while decompressing",
                        .args = D,
                        .input = longDecode,
                        .status = 128 + sig,
                        .signal = sig,
                        .console = Console::nothing,
                        .output = absent()});
    }
    return rows;
}

class Cli : public testing::TestWithParam<Case> {};

TEST_P(Cli, RunMatchesTheTable) { checkCase(GetParam()); }

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Table, Cli, testing::ValuesIn(cases()), rowName<Case>);
INSTANTIATE_TEST_SUITE_P(Signals, Cli, testing::ValuesIn(signalCases()), rowName<Case>);

// Runs compressing different inputs into one output at once: those that
// find it locked are refused, and the file is exactly what one of those that
// succeeded wrote, never a mix of several.
TEST(CliOutputLock, RunsWritingOneOutputAtOnceLeaveOneRunsFile) {
    constexpr int RUNS = 4;
    TempDir dir;
    std::vector<Bytes> packed(RUNS);
    for (int i = 0; i < RUNS; ++i) {
        const Bytes input = textLike((8u << 20) + 1000u * static_cast<unsigned>(i), static_cast<unsigned>(i));
        writeFile(dir.path("in" + std::to_string(i)), input);
        ASSERT_EQ(compressInMemory(input, static_cast<std::int32_t>(input.size()), packed[static_cast<std::size_t>(i)]),
                  RunResult::ok);
    }
    std::vector<ProcessResult> results(RUNS);
    std::vector<std::thread> threads;
    for (int i = 0; i < RUNS; ++i)
        threads.emplace_back([&, i] {
            results[static_cast<std::size_t>(i)] = runKestro({"e", dir.path("in" + std::to_string(i)), dir.path("out")}, {});
        });
    for (std::thread& t : threads) t.join();
    const std::optional<Bytes> out = readFile(dir.path("out"));
    ASSERT_TRUE(out);
    bool someoneWrote = false;
    for (int i = 0; i < RUNS; ++i) {
        const ProcessResult& r = results[static_cast<std::size_t>(i)];
        if (r.status == 0) {
            someoneWrote = someoneWrote || *out == packed[static_cast<std::size_t>(i)];
        } else {
            EXPECT_EQ(r.status, 1) << "run " << i;
            EXPECT_EQ(r.out.substr(BANNER.size()), ERR_OUTPUT_BUSY) << "run " << i;
        }
    }
    EXPECT_TRUE(someoneWrote) << "the output is none of the successful runs' files";
}

// A progress line on the terminal when a signal ends the run is erased
// first: the terminal is left as clean as after a completed run.
TEST(CliProgress, ATerminatingSignalErasesTheProgressLine) {
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressing" : "decompressing");
        TempDir dir;
        const std::string in = dir.path("in");
        if (compress)
            extendWithHole(in, uniform(1 << 20, 4), (off_t{1} << 31) - 1);
        else
            writeFile(in, longDecodeInput());
        RunOptions options;
        options.stderrTerminal = true;
        options.onTerminal = OnceTerminalShows{"left", SIGINT};
        const ProcessResult r = runKestro({compress ? "e" : "d", in, dir.path("out")}, options);
        if (r.skipped) GTEST_SKIP() << r.skipped;
        EXPECT_EQ(r.status, 128 + SIGINT);
        EXPECT_NE(r.err.find("left"), std::string::npos) << "no progress line was drawn: " << r.err;
        expectProgressErased(r.err);
        EXPECT_FALSE(readFile(dir.path("out")));
    }
}

// What the decoder defines for a damaged file, computed in memory by the same
// run the binary uses: the binary must write and keep exactly these bytes.
Bytes decodedInMemory(const Bytes& compressed) {
    Bytes bytes;
    kestro_test::decompressInMemory(compressed, bytes);
    return bytes;
}

// Cut at every length: too short for a header is refused and leaves nothing;
// from four bytes on, N bytes come out and are kept, with the warning, until
// the file is whole again.
TEST(CliTruncated, EveryCutOfAnExampleGivesTheDefinedBytes) {
    const std::pair<const char*, Bytes> examples[] = {{"hello world", HELLO_K}, {"5000 a", FIVE_THOUSAND_A_K}};
    for (const auto& [name, whole] : examples) {
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
            Case c{.name = std::string(name) + " cut to " + std::to_string(length) + " bytes", .args = D, .input = cut};
            if (length < 4) {
                c.status = 1;
                c.console = Console::message;
                c.message = ERR_TOO_SHORT;
                c.output = absent();
                c.err = WHY_TOO_SHORT;
            } else {
                const Bytes expected = decodedInMemory(cut);
                ASSERT_EQ(expected.size(), reportedLength(c));
                c.output = exactly(expected);
                if (length < whole.size()) {
                    c.status = 1;
                    c.console = Console::reportThenMessage;
                    c.message = WARN_TRUNCATED;
                    c.err = WHY_TRUNCATED;
                }
            }
            checkCase(c);
        }
    }
}

// Any input survives e then d, whatever the letter case, and compressing twice
// gives the same file.
TEST(CliRoundTrip, EveryInputComesBackExactly) {
    const Bytes inputs[] = {
        {},
        {0x00},
        {0xFF},
        ascending(10231),
        repeat(0x00, 70000),
        uniform(200000, 2),
        toBytes(std::string(3000, 'x') + "a line of text that repeats\n" + std::string(5000, 'y')),
    };
    for (const Bytes& input : inputs) {
        SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
        TempDir dir;
        writeFile(dir.path("in"), input);
        for (const char* mode : {"e", "E"}) {
            const ProcessResult r = runKestro({mode, dir.path("in"), dir.path(std::string(mode) + ".k")}, {});
            ASSERT_EQ(r.status, 0) << r.out;
        }
        ASSERT_TRUE(readFile(dir.path("e.k")));
        EXPECT_EQ(readFile(dir.path("e.k")), readFile(dir.path("E.k")));
        for (const char* mode : {"d", "D"}) {
            const ProcessResult r = runKestro({mode, dir.path("e.k"), dir.path(std::string(mode) + ".out")}, {});
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(readFile(dir.path(std::string(mode) + ".out")), input);
        }
    }
}

}  // namespace
