// kestro: the entry, the two files, one run, the run report.
//
// Exit status: 0 after a completed run, 2 after the usage text, 1 for every
// failure (the file that cannot be opened included) and for coded data that
// ended early. Every failure goes through fail(), which prints the message,
// closes the files and removes a partial output; the input is never removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

struct Files {
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    const char* outputPath = nullptr;
    // What was opened as the output, so that cleanup removes that file and
    // nothing that has taken its name since.
    bool outputIsRegular = false;
    dev_t outputDev = 0;
    ino_t outputIno = 0;
};

void removePartialOutput(const Files& files) {
    if (!files.outputIsRegular) return;  // not opened, or /dev/full, a pipe: nothing to remove
    struct stat st {};
    if (::lstat(files.outputPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == files.outputDev &&
        st.st_ino == files.outputIno)
        ::unlink(files.outputPath);
}

// The one failure path: message, close, remove what was partly written.
int fail(Files& files, const char* message) {
    say(message);
    if (files.input) std::fclose(files.input);
    if (files.output) std::fclose(files.output);
    removePartialOutput(files);
    return EXIT_FAILURE_;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the output without truncating it first, so that when it turns out to
// be the input (through any link) the input is still whole.
const char* openOutput(Files& files, const struct stat& inputStat) {
    const int fd = ::open(files.outputPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_OPEN;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return ERR_OPEN;
    }
    if (sameFile(st, inputStat)) {
        ::close(fd);
        return ERR_SAME_FILE;
    }
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return ERR_OPEN;
    }
    files.output = ::fdopen(fd, "wb");
    if (!files.output) {
        ::close(fd);
        return ERR_OPEN;
    }
    std::setvbuf(files.output, outputBuffer, _IOFBF, STREAM_BUFFER);
    files.outputIsRegular = S_ISREG(st.st_mode);
    files.outputDev = st.st_dev;
    files.outputIno = st.st_ino;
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
    files.outputPath = outputPath;
    files.input = std::fopen(inputPath, "rb");
    if (!files.input) return fail(files, ERR_OPEN);
    // Before the first read: a buffer swapped later would drop what the
    // header read had already buffered.
    std::setvbuf(files.input, inputBuffer, _IOFBF, STREAM_BUFFER);

    struct stat inputStat {};
    if (::fstat(::fileno(files.input), &inputStat) != 0) return fail(files, ERR_READ);

    // Everything that can refuse the input does so before the output is
    // opened, so a refused run leaves an existing output untouched.
    std::int32_t n = 0;
    if (compress) {
        if (!S_ISREG(inputStat.st_mode)) return fail(files, ERR_NOT_REGULAR);
        if (const char* error = inputSize(files.input, n)) return fail(files, error);
    } else {
        if (S_ISDIR(inputStat.st_mode)) return fail(files, ERR_NOT_REGULAR);
        if (const char* error = headerError(readHeader(files.input, n))) return fail(files, error);
    }
    if (const char* error = openOutput(files, inputStat)) return fail(files, error);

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
