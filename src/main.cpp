// kestro: the entry, the two files, one run, the run report.
//
// Exit status: 0 after a completed run, 2 after the usage text, 1 for every
// failure (the file that cannot be opened included) and for coded data that
// ended early, 128 + the signal when SIGINT, SIGTERM or SIGHUP ended the run.
// Every failure goes through fail(), which prints the message, closes the
// files and discards a partial output; the input is never touched. A
// terminating signal discards the output by the same rule.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codegen.h"
#include "freq_tree.h"
#include "runs.h"

namespace {

constexpr const char* BANNER = "\nFully adaptive arithmetic coder based on zero model (version 1.2)\n";
constexpr const char* CREDITS_1 = "\nkestro codes each byte with one adaptive order-0 frequency model";
constexpr const char* CREDITS_2 = "\ndriving a carry-less 32-bit range coder, and restores it exactly.\n";
constexpr const char* USAGE =
    "\nUsage: kestro e <input_file> <compressed_file>\n"
    "       kestro d <compressed_file> <output_file>\n\n";

constexpr const char* ERR_OPEN = "\nError: can't open file.\n\n";
constexpr const char* ERR_SAME_FILE = "\nError: input and output are the same file.\n\n";
constexpr const char* ERR_NOT_REGULAR = "\nError: input is not a regular file.\n\n";
constexpr const char* ERR_SIZE = "\nError: can't determine the size of the input file.\n\n";
constexpr const char* ERR_TOO_LARGE =
    "\nError: input file is too large (the limit is 2147483647 bytes).\n\n";
constexpr const char* ERR_READ = "\nError: can't read the input file.\n\n";
constexpr const char* ERR_INPUT_ENDED = "\nError: input file ended before its expected size.\n\n";
constexpr const char* ERR_INPUT_LONGER = "\nError: input file is longer than its expected size.\n\n";
constexpr const char* ERR_OUTPUT_IS_STDOUT = "\nError: output file is the same as standard output.\n\n";
constexpr const char* ERR_WRITE = "\nError: can't write the output file.\n\n";
constexpr const char* ERR_TOO_SHORT = "\nError: compressed file is too short.\n\n";
constexpr const char* ERR_BAD_HEADER = "\nError: compressed file has a damaged header.\n\n";
constexpr const char* WARN_TRUNCATED =
    "\nWarning: compressed data is truncated; the output may be damaged.\n\n";

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_ = 1;
constexpr int EXIT_USAGE = 2;

void say(const char* text) { std::printf("%s", text); }

// Stream buffers larger than the library's default of one disk block: the
// runs still get and put one byte at a time, but the kernel is asked for data
// a sixteenth as often. Static, like everything else the run holds.
constexpr std::size_t STREAM_BUFFER = 1 << 16;
char inputBuffer[STREAM_BUFFER];
char outputBuffer[STREAM_BUFFER];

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
};

// Uses only calls that are safe inside a signal handler. Devices and pipes
// keep what reached them; a regular file loses its data through the
// descriptor, and its name when the path still names that very file (not
// through a link, and not a file that has taken the name since).
void discardOutput(const OutputTarget& target) {
    if (target.fd < 0 || !target.isRegular) return;
    (void)::ftruncate(target.fd, 0);
    struct stat st {};
    if (::lstat(target.path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == target.dev &&
        st.st_ino == target.ino)
        ::unlink(target.path);
}

// The signal handler's copy of the target: filled in before it is armed,
// read only once armed.
OutputTarget signalTarget;
volatile std::sig_atomic_t signalTargetArmed = 0;

constexpr int TERMINATING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void blockTerminatingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : TERMINATING_SIGNALS) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Discards the output, then ends the process as killed by the same signal,
// so that a shell, make or xargs sees 128 + the signal and stops.
extern "C" void onTerminatingSignal(const int sig) {
    if (signalTargetArmed) discardOutput(signalTarget);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // pending: the signal is blocked while its handler runs
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + sig);  // not reached
}

// A signal that was ignored when the tool started (nohup, a background job
// of a non-interactive shell) stays ignored, as the user asked. SIGQUIT keeps
// its default and its core dump: it is asked for to debug. SIGXFSZ is
// ignored, so that a file-size limit makes the write fail and the run take
// its own failure path.
void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : TERMINATING_SIGNALS) sigaddset(&action.sa_mask, sig);
    for (const int sig : TERMINATING_SIGNALS) {
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

// Standard input, output and error must be open before any file is: a file
// opened into a closed descriptor 1 would receive the console messages.
void reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // The lowest free descriptor is this one, those below being open.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
}

struct Files {
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    OutputTarget target;
};

// The one failure path: message, close, discard what was partly written.
int fail(Files& files, const char* message) {
    // The handler must not discard at the same time; a signal that arrives
    // now stays pending and is dropped at exit, with the output already gone.
    blockTerminatingSignals();
    say(message);
    if (files.input) std::fclose(files.input);
    if (files.output) std::fclose(files.output);
    discardOutput(files.target);
    if (files.target.fd >= 0) ::close(files.target.fd);
    return EXIT_FAILURE_;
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

// Opens the input without blocking, so that a FIFO with no writer cannot
// hold the run inside open() before it is checked; reads block as usual.
// Compressing refuses anything but a regular file. Decompressing reads pipes
// and FIFOs, and waits for a FIFO's writer as a blocking open would.
const char* openInput(Files& files, const char* path, const bool compress, struct stat& st) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ERR_OPEN;
    const auto refuse = [fd](const char* error) {
        ::close(fd);
        return error;
    };
    if (::fstat(fd, &st) != 0) return refuse(ERR_READ);
    if (S_ISDIR(st.st_mode) || (compress && !S_ISREG(st.st_mode))) return refuse(ERR_NOT_REGULAR);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(ERR_READ);
    if (S_ISFIFO(st.st_mode)) {
        // Until a writer has come, a read would see the end of the data.
        // poll() waits for it: for data, or for a writer that came and left.
        pollfd waitFor{fd, POLLIN, 0};
        while (::poll(&waitFor, 1, -1) < 0)
            if (errno != EINTR) return refuse(ERR_READ);
    }
    files.input = ::fdopen(fd, "rb");
    if (!files.input) return refuse(ERR_OPEN);
    // Before the first read: a buffer swapped later would drop what the
    // header read had already buffered.
    std::setvbuf(files.input, inputBuffer, _IOFBF, STREAM_BUFFER);
    return nullptr;
}

// Opens the output without truncating it first, so that when it turns out to
// be the input (through any link) or standard output, it is still whole.
const char* openOutput(Files& files, const char* path, const struct stat& inputStat) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_OPEN;
    const auto refuse = [fd](const char* error) {
        ::close(fd);
        return error;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(ERR_OPEN);
    if (sameFile(st, inputStat)) return refuse(ERR_SAME_FILE);
    if (isStandardOutput(st)) return refuse(ERR_OUTPUT_IS_STDOUT);
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return refuse(ERR_OPEN);
    const int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (keep < 0) return refuse(ERR_OPEN);
    files.output = ::fdopen(fd, "wb");
    if (!files.output) {
        ::close(keep);
        return refuse(ERR_OPEN);
    }
    std::setvbuf(files.output, outputBuffer, _IOFBF, STREAM_BUFFER);
    files.target = {keep, S_ISREG(st.st_mode), st.st_dev, st.st_ino, path};
    // From here on a terminating signal discards the output.
    signalTarget = files.target;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    signalTargetArmed = 1;
    return nullptr;
}

// The size of a regular file by seeking to its end; nullptr on success.
const char* inputSize(std::FILE* input, std::int32_t& n) {
    if (std::fseek(input, 0, SEEK_END) != 0) return ERR_SIZE;
    const long end = std::ftell(input);
    if (end < 0 || std::fseek(input, 0, SEEK_SET) != 0) return ERR_SIZE;
    if (end > INT32_MAX) return ERR_TOO_LARGE;
    n = static_cast<std::int32_t>(end);
    return nullptr;
}

using Clock = std::chrono::steady_clock;

// The progress line, on standard error and only when that is a terminal:
// scripts and pipes see exactly the console output they always did.
struct ProgressLine {
    Clock::time_point start;
    Clock::time_point lastDraw;
    std::int32_t total = 0;
    bool shown = false;
};

// Wide enough to cover the longest line drawProgress writes.
constexpr int PROGRESS_WIDTH = 48;

void drawProgress(void* state, const std::int32_t done) {
    ProgressLine& line = *static_cast<ProgressLine*>(state);
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - line.start).count();
    // Runs that end within a second never show it; after that a few redraws a
    // second are enough for the eye and cost nothing.
    if (elapsed < 1.0) return;
    if (line.shown && now - line.lastDraw < std::chrono::milliseconds(250)) return;
    const double rate = done / elapsed;
    const double left = rate > 0 ? (line.total - done) / rate : 0;
    const auto percent = static_cast<unsigned>(line.total > 0 ? std::int64_t{done} * 100 / line.total : 100);
    const auto secondsLeft = static_cast<unsigned>(left + 0.5);
    std::fprintf(stderr, "\r%3u%%  %8.1f MB/s  %u:%02u left", percent, rate / 1e6, secondsLeft / 60,
                 secondsLeft % 60);
    line.shown = true;
    line.lastDraw = now;
}

void eraseProgress(const ProgressLine& line) {
    if (line.shown) std::fprintf(stderr, "\r%*s\r", PROGRESS_WIDTH, "");
}

const char* runError(const RunResult result) {
    switch (result) {
        case RunResult::readFailed: return ERR_READ;
        case RunResult::inputEnded: return ERR_INPUT_ENDED;
        case RunResult::writeFailed: return ERR_WRITE;
        case RunResult::ok:
        case RunResult::dataTruncated: break;
    }
    return nullptr;
}

const char* headerError(const HeaderResult result) {
    switch (result) {
        case HeaderResult::tooShort: return ERR_TOO_SHORT;
        case HeaderResult::negative: return ERR_BAD_HEADER;
        case HeaderResult::readFailed: return ERR_READ;
        case HeaderResult::ok: break;
    }
    return nullptr;
}

int run(const bool compress, const char* inputPath, const char* outputPath) {
    Files files;
    struct stat inputStat {};
    if (const char* error = openInput(files, inputPath, compress, inputStat)) return fail(files, error);

    // Everything that can refuse the input does so before the output is
    // opened, so a refused run leaves an existing output untouched.
    std::int32_t n = 0;
    if (compress) {
        if (const char* error = inputSize(files.input, n)) return fail(files, error);
    } else {
        if (const char* error = headerError(readHeader(files.input, n))) return fail(files, error);
    }
    if (const char* error = openOutput(files, outputPath, inputStat)) return fail(files, error);
    // The banner is out before the long part: a run that a signal ends
    // still shows it.
    std::fflush(stdout);

    const Clock::time_point start = Clock::now();
    ProgressLine line{start, start, n, false};
    const ProgressHook hook{drawProgress, &line};
    const ProgressHook* const progress = ::isatty(STDERR_FILENO) ? &hook : nullptr;

    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    const RunResult result = compress
                                 ? compressFile(files.input, files.output, coder, model, n, progress)
                                 : decompressFile(files.input, files.output, coder, model, n, progress);

    const Clock::time_point end = Clock::now();
    eraseProgress(line);
    if (const char* error = runError(result)) return fail(files, error);
    // The one read past the N bytes: data there means the size was wrong
    // (procfs says 0 for files with content) or the file grew meanwhile,
    // and the compressed file would silently lose the rest.
    if (compress) {
        if (std::getc(files.input) != EOF) return fail(files, ERR_INPUT_LONGER);
        if (std::ferror(files.input)) return fail(files, ERR_READ);
    }
    // The close would flush too, but then a full disk would show up only after
    // the report had claimed success.
    if (std::fflush(files.output) != 0) return fail(files, ERR_WRITE);

    const auto ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
    std::printf("\nTime: %u msecs", ms);
    if (ms != 0) std::printf("\nSpeed: %u kb/sec\n\n", static_cast<std::uint32_t>(n) / ms);

    std::fclose(files.input);
    files.input = nullptr;
    const int closed = std::fclose(files.output);
    files.output = nullptr;
    if (closed != 0) return fail(files, ERR_WRITE);
    say("\n");
    if (result == RunResult::dataTruncated) {
        say(WARN_TRUNCATED);
        return EXIT_FAILURE_;
    }
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    reserveStandardDescriptors();
    installSignalHandlers();
    say(BANNER);
    say(CREDITS_1);
    say(CREDITS_2);
    if (argc != 4) {
        say(USAGE);
        return EXIT_USAGE;
    }
    const char* mode = argv[1];
    bool compress = false;
    if (std::strcmp(mode, "e") == 0 || std::strcmp(mode, "E") == 0) {
        compress = true;
    } else if (std::strcmp(mode, "d") == 0 || std::strcmp(mode, "D") == 0) {
        compress = false;
    } else {
        say(USAGE);
        return EXIT_USAGE;
    }
    return run(compress, argv[2], argv[3]);
}
