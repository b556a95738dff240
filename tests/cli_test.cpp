// End to end: the real binary over a table of cases. Each row gives the
// arguments, the files laid out before the run, and what must hold after it:
// the exit status, the console text, which files exist and what they hold.
#include <fcntl.h>
#include <pwd.h>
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
#include <vector>

#include "cli_support.h"
#include "stream_support.h"

namespace {

using namespace kestro_test;

const std::string BANNER =
    "\nFully adaptive arithmetic coder based on zero model (version 1.2)\n"
    "\nkestro codes each byte with one adaptive order-0 frequency model"
    "\ndriving a carry-less 32-bit range coder, and restores it exactly.\n";
const std::string USAGE =
    "\nUsage: kestro e <input_file> <compressed_file>\n"
    "       kestro d <compressed_file> <output_file>\n\n";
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
};
// What the console shows after the banner.
enum class Console { report, usage, message, reportThenMessage, nothing, unseen };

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
    std::string message;  // for Console::message and Console::reportThenMessage
    Expected output;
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

void checkCase(const Case& c) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string in = dir.path("in");
    std::string out = dir.path("out");
    RunOptions options;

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
            if (::geteuid() == 0) {
                const passwd* nobody = ::getpwnam("nobody");
                if (!nobody) GTEST_SKIP() << "running as root and there is no user 'nobody'";
                options.runAs = nobody->pw_uid;
                options.runAsGroup = nobody->pw_gid;
                ASSERT_EQ(::chmod(dir.root().c_str(), 0755), 0);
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
        case In::fifoLateWriter:
            ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
            options.fifo = in;
            options.fifoData = c.input;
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
    }
    if (c.signal != 0) options.during = OnceOutputGrows{out, c.signal, {}};
    const bool outIsDevice = c.out == Out::devFull || c.out == Out::devStdoutPipe || c.out == Out::devNull;
    const std::optional<Bytes> outBefore = outIsDevice ? std::nullopt : readFile(out);

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "IN" ? in : a == "OUT" ? out : a);
    const ProcessResult r = runKestro(args, options);

    if (r.skipped) GTEST_SKIP() << r.skipped;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "") << "standard error stays empty when it is not a terminal";

    if (c.console == Console::unseen) return;
    ASSERT_EQ(r.out.substr(0, BANNER.size()), BANNER);
    const std::string after = r.out.substr(BANNER.size());
    std::string rest;
    switch (c.console) {
        case Console::unseen: break;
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
    }

    if (c.in == In::unreadable) {
        ASSERT_EQ(::chmod(in.c_str(), 0644), 0);  // to read it back
    }
    if (c.in == In::file || c.in == In::unreadable) {
        EXPECT_EQ(readFile(in), c.input) << "the input must never change";
    }
    if (outIsDevice) return;
    const std::optional<Bytes> outAfter = readFile(out);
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

std::vector<Case> cases() {
    const Bytes hello = toBytes("hello world");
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

        // Decompressing the examples back.
        {.name = "d empty", .args = D, .input = EMPTY_K, .output = exactly({})},
        {.name = "d one byte", .args = D, .input = A_K, .output = exactly({0x61})},
        {.name = "d abc", .args = D, .input = ABC_K, .output = exactly(toBytes("abc"))},
        {.name = "d ten a", .args = D, .input = TEN_A_K, .output = exactly(repeat(0x61, 10))},
        {.name = "d hello world", .args = D, .input = HELLO_K, .output = exactly(hello)},
        {.name = "upper-case D", .args = {"D", "IN", "OUT"}, .input = HELLO_K, .output = exactly(hello)},
        {.name = "d 5000 a", .args = D, .input = FIVE_THOUSAND_A_K, .output = exactly(repeat(0x61, 5000))},
        {.name = "d bytes appended after the coded data are ignored",
         .args = D,
         .input = concat(HELLO_K, toBytes("trailing bytes")),
         .output = exactly(hello)},
        {.name = "d from a pipe", .args = D, .input = HELLO_K, .in = In::stdinPipe, .output = exactly(hello)},

        // Damaged compressed data: N bytes are still written, as defined, and kept.
        {.name = "d header only",
         .args = D,
         .input = hex("03 00 00 00"),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly(hex("FF FF FF"))},
        {.name = "d one coded byte of four",
         .args = D,
         .input = hex("01 00 00 00 60"),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly(hex("FF"))},
        {.name = "d hello world without its last byte",
         .args = D,
         .input = withoutLast(HELLO_K),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly(hello)},
        {.name = "d zero length, no coded data",
         .args = D,
         .input = hex("00 00 00 00"),
         .status = 1,
         .console = Console::reportThenMessage,
         .message = WARN_TRUNCATED,
         .output = exactly({})},
        {.name = "d empty file",
         .args = D,
         .input = {},
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_TOO_SHORT,
         .output = unchanged()},
        {.name = "d three bytes",
         .args = D,
         .input = hex("01 00 00"),
         .status = 1,
         .console = Console::message,
         .message = ERR_TOO_SHORT,
         .output = absent()},
        {.name = "d negative length",
         .args = D,
         .input = hex("FF FF FF FF 00 00 00 00"),
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_BAD_HEADER,
         .output = unchanged()},
        {.name = "d most negative length",
         .args = D,
         .input = hex("00 00 00 80 00 00 00 00"),
         .status = 1,
         .console = Console::message,
         .message = ERR_BAD_HEADER,
         .output = absent()},

        // The command line.
        {.name = "no arguments", .args = {}, .status = 2, .console = Console::usage},
        {.name = "two arguments", .args = {"e", "IN"}, .status = 2, .console = Console::usage},
        {.name = "four arguments", .args = {"e", "IN", "OUT", "x"}, .status = 2, .console = Console::usage},
        {.name = "mode x", .args = {"x", "IN", "OUT"}, .input = hello, .status = 2, .console = Console::usage},
        {.name = "mode ee", .args = {"ee", "IN", "OUT"}, .input = hello, .status = 2, .console = Console::usage},
        {.name = "mode -e", .args = {"-e", "IN", "OUT"}, .input = hello, .status = 2, .console = Console::usage},
        {.name = "empty mode", .args = {"", "IN", "OUT"}, .input = hello, .status = 2, .console = Console::usage},
        {.name = "mode compress",
         .args = {"compress", "IN", "OUT"},
         .input = hello,
         .status = 2,
         .console = Console::usage},
        {.name = "mode x leaves an existing output alone",
         .args = {"x", "IN", "OUT"},
         .input = hello,
         .out = Out::existing,
         .status = 2,
         .console = Console::usage,
         .output = unchanged()},

        // Files that cannot be used.
        {.name = "missing input",
         .args = E,
         .in = In::missing,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN},
        {.name = "missing input leaves an existing output alone",
         .args = D,
         .in = In::missing,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN,
         .output = unchanged()},
        {.name = "unreadable input",
         .args = E,
         .input = hello,
         .in = In::unreadable,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN},
        {.name = "output in a missing directory",
         .args = E,
         .input = hello,
         .out = Out::missingDir,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN},
        {.name = "d output in a missing directory",
         .args = D,
         .input = HELLO_K,
         .out = Out::missingDir,
         .status = 1,
         .console = Console::message,
         .message = ERR_OPEN},
        {.name = "directory as input",
         .args = E,
         .in = In::directory,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_NOT_REGULAR,
         .output = unchanged()},
        {.name = "d directory as input",
         .args = D,
         .in = In::directory,
         .status = 1,
         .console = Console::message,
         .message = ERR_NOT_REGULAR},
        {.name = "pipe as input: its size is unknown",
         .args = E,
         .input = hello,
         .in = In::stdinPipe,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_NOT_REGULAR,
         .output = unchanged()},
        {.name = "input of 2^31 bytes",
         .args = E,
         .in = In::sparse2GiB,
         .out = Out::existing,
         .status = 1,
         .console = Console::message,
         .message = ERR_TOO_LARGE,
         .output = unchanged()},

        // The input is the output: refused before anything is truncated.
        {.name = "same path",
         .args = E,
         .input = hello,
         .out = Out::sameFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged()},
        {.name = "hard link",
         .args = E,
         .input = hello,
         .out = Out::hardLink,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged()},
        {.name = "symbolic link",
         .args = E,
         .input = hello,
         .out = Out::symLink,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged()},
        {.name = "d same path",
         .args = D,
         .input = HELLO_K,
         .out = Out::sameFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged()},
        {.name = "d hard link",
         .args = D,
         .input = HELLO_K,
         .out = Out::hardLink,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged()},
        {.name = "d symbolic link",
         .args = D,
         .input = HELLO_K,
         .out = Out::symLink,
         .status = 1,
         .console = Console::message,
         .message = ERR_SAME_FILE,
         .output = unchanged()},

        // Writes that fail.
        {.name = "full disk",
         .args = E,
         .input = hello,
         .out = Out::devFull,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE},
        {.name = "d full disk",
         .args = D,
         .input = HELLO_K,
         .out = Out::devFull,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE},
        {.name = "file size limit, SIGXFSZ at its default: the partial output is removed",
         .args = E,
         .input = uniform(100000, 1),
         .out = Out::sizeLimit,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .output = absent()},
        {.name = "d file size limit: the partial output is removed",
         .args = D,
         .input = FIVE_THOUSAND_A_K,
         .out = Out::sizeLimit,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .output = absent()},
        // Through a link the file itself is emptied; the link stays.
        {.name = "file size limit through a symbolic link: its target keeps nothing",
         .args = E,
         .input = uniform(100000, 1),
         .out = Out::symLinkSizeLimit,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .output = exactly({})},
        {.name = "d file size limit through a symbolic link: its target keeps nothing",
         .args = D,
         .input = FIVE_THOUSAND_A_K,
         .out = Out::symLinkSizeLimit,
         .status = 1,
         .console = Console::message,
         .message = ERR_WRITE,
         .output = exactly({})},

        // The output is where the console goes: refused before anything is
        // written, or the messages would end up in the data.
        {.name = "output is /dev/stdout, redirected to a file",
         .args = E,
         .input = hello,
         .out = Out::devStdoutFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_IS_STDOUT,
         .output = console()},
        {.name = "standard output redirected onto the output",
         .args = E,
         .input = hello,
         .out = Out::stdoutFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_IS_STDOUT,
         .output = console()},
        {.name = "d standard output redirected onto the output",
         .args = D,
         .input = HELLO_K,
         .out = Out::stdoutFile,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_IS_STDOUT,
         .output = console()},
        {.name = "d output is /dev/stdout, a pipe",
         .args = D,
         .input = HELLO_K,
         .out = Out::devStdoutPipe,
         .status = 1,
         .console = Console::message,
         .message = ERR_OUTPUT_IS_STDOUT},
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
         .output = absent()},
        {.name = "input that grows while it is compressed",
         .args = E,
         .input = uniform(1 << 20, 3),
         .in = In::growing,
         .status = 1,
         .console = Console::message,
         .message = ERR_INPUT_LONGER,
         .output = absent()},

        // FIFOs: opening one cannot block the run.
        {.name = "FIFO with no writer: refused at once",
         .args = E,
         .in = In::fifoNoWriter,
         .status = 1,
         .console = Console::message,
         .message = ERR_NOT_REGULAR,
         .output = absent()},
        {.name = "d from a FIFO whose writer comes later",
         .args = D,
         .input = HELLO_K,
         .in = In::fifoLateWriter,
         .output = exactly(hello)},
    };
}

// Each terminating signal in both directions, sent once the run has written
// some output: no output is left, and the run ends as killed by the signal.
std::vector<Case> signalCases() {
    // A length no run gets near before the signal: decoding what follows
    // the header as truncated data, or coding a 2 GiB input that is mostly
    // a hole.
    const Bytes longDecode = hex("FF FF FF 7F 12 34 56 78");
    std::vector<Case> rows;
    for (const auto& [sig, name] : {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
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

std::string rowName(const testing::TestParamInfo<Case>& row) {
    std::string id;
    for (const char ch : row.param.name) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return id;
}

INSTANTIATE_TEST_SUITE_P(Table, Cli, testing::ValuesIn(cases()), rowName);
INSTANTIATE_TEST_SUITE_P(Signals, Cli, testing::ValuesIn(signalCases()), rowName);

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
            } else {
                const Bytes expected = decodedInMemory(cut);
                ASSERT_EQ(expected.size(), reportedLength(c));
                c.output = exactly(expected);
                if (length < whole.size()) {
                    c.status = 1;
                    c.console = Console::reportThenMessage;
                    c.message = WARN_TRUNCATED;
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
