// kestro: the entry, the two files, one run, the run report.
//
// Exit status: 0 after a completed run, 2 after the usage text, 1 for every
// failure (the file that cannot be opened included) and for coded data that
// ended early, 128 + the signal when SIGINT, SIGTERM or SIGHUP ended the run.
// Every failure goes through fail(), which prints the message (and, on
// standard error, the file and the reason), closes the files and discards a
// partial output; the input is never touched. A terminating signal discards
// the output by the same rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codegen.h"
#include "files.h"
#include "freq_tree.h"
#include "kestro.h"
#include "messages.h"
#include "progress.h"
#include "runs.h"
#include "signals.h"

namespace {

void say(const char* text) { std::printf("%s", text); }

// The line on standard error: the file, and why.
void tellWhy(const Failure& f) {
    const char* reason = f.message->systemReason && f.error != 0 ? std::strerror(f.error) : f.message->reason;
    std::fprintf(stderr, "kestro: %s: %s\n", f.path, reason);
}

// The one failure path: messages, close, discard what was partly written.
int fail(Files& files, const Failure& f) {
    // The handler must not discard at the same time; a signal that arrives
    // now stays pending and is dropped at exit, with the output already gone.
    blockTerminatingSignals();
    say(f.message->console);
    tellWhy(f);
    if (files.input) std::fclose(files.input);
    if (files.output) std::fclose(files.output);
    discardOutput(files.target);
    if (files.target.fd >= 0) ::close(files.target.fd);
    return EXIT_FAILURE_;
}

Failure runFailure(const RunResult result, const char* inputPath, const char* outputPath, const int error) {
    switch (result) {
        case RunResult::readFailed: return failure(ERR_READ, inputPath, error);
        case RunResult::inputEnded: return failure(ERR_INPUT_ENDED, inputPath);
        case RunResult::writeFailed: return failure(ERR_WRITE, outputPath, error);
        case RunResult::ok:
        case RunResult::dataTruncated: break;
    }
    return {};
}

Failure headerFailure(const HeaderResult result, const char* inputPath, const int error) {
    switch (result) {
        case HeaderResult::tooShort: return failure(ERR_TOO_SHORT, inputPath);
        case HeaderResult::negative: return failure(ERR_BAD_HEADER, inputPath);
        case HeaderResult::readFailed: return failure(ERR_READ, inputPath, error);
        case HeaderResult::ok: break;
    }
    return {};
}

// Room given, beyond the largest length that complete data of the file's
// size can hold, before a header is taken for a lie: a file that is merely
// cut short still decodes to its N bytes (with the warning), as do the
// small files whose missing data the format defines. Only a length that no
// intact file of that size could have is refused, before anything is
// written: six bytes of text read as a header would ask for 1.8 GB.
constexpr std::size_t LENGTH_SLACK = std::size_t{1} << 20;

bool lengthImpossible(const std::int32_t n, const struct stat& input) {
    if (!S_ISREG(input.st_mode)) return false;  // a pipe's size is unknown
    const auto size = static_cast<std::size_t>(input.st_size);
    return static_cast<std::size_t>(n) > kestro_decompress_bound(size) + LENGTH_SLACK;
}

int run(const bool compress, const char* inputPath, const char* outputPath) {
    Files files;
    struct stat inputStat {};
    if (const Failure f = openInput(files, inputPath, compress, inputStat)) return fail(files, f);

    // Everything that can refuse the input does so before the output is
    // opened, so a refused run leaves an existing output untouched.
    std::int32_t n = 0;
    if (compress) {
        if (const Failure f = inputSize(files.input, inputPath, n)) return fail(files, f);
    } else {
        const HeaderResult header = readHeader(files.input, n);
        if (const Failure f = headerFailure(header, inputPath, errno)) return fail(files, f);
        if (lengthImpossible(n, inputStat)) return fail(files, failure(ERR_LENGTH_IMPOSSIBLE, inputPath));
    }
    if (const Failure f = openOutput(files, outputPath, inputStat)) return fail(files, f);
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
    errno = 0;
    const RunResult result = compress
                                 ? compressFile(files.input, files.output, coder, model, n, progress)
                                 : decompressFile(files.input, files.output, coder, model, n, progress);
    // The stream's failed call set it; nothing since has.
    const int runError = errno;

    const Clock::time_point end = Clock::now();
    eraseProgress(line);
    if (const Failure f = runFailure(result, inputPath, outputPath, runError)) return fail(files, f);
    // A complete decode has read the coded data to its last byte; whatever
    // the input holds beyond it is counted, and the run ends with a warning.
    // The output stays what the format defines: bytes appended to a file
    // never change what it decodes to.
    const std::uint64_t trailing = compress || result != RunResult::ok ? 0 : bytesLeft(files.input);
    // The one read past the N bytes: data there means the size was wrong
    // (procfs says 0 for files with content) or the file grew meanwhile,
    // and the compressed file would silently lose the rest.
    if (compress) {
        if (std::getc(files.input) != EOF) return fail(files, failure(ERR_INPUT_LONGER, inputPath));
        if (std::ferror(files.input)) return fail(files, failure(ERR_READ, inputPath, errno));
    }
    // The close would flush too, but then a full disk would show up only after
    // the report had claimed success.
    if (std::fflush(files.output) != 0) return fail(files, failure(ERR_WRITE, outputPath, errno));

    const auto ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
    std::printf("\nTime: %u msecs", ms);
    if (ms != 0) std::printf("\nSpeed: %u kb/sec\n\n", static_cast<std::uint32_t>(n) / ms);

    std::fclose(files.input);
    files.input = nullptr;
    const int closed = std::fclose(files.output);
    const int closeError = errno;
    files.output = nullptr;
    if (closed != 0) return fail(files, failure(ERR_WRITE, outputPath, closeError));
    giveAttributes(files.target, inputStat);
    say("\n");
    if (result == RunResult::dataTruncated) {
        say(WARN_TRUNCATED.console);
        tellWhy(failure(WARN_TRUNCATED, inputPath));
        return EXIT_FAILURE_;
    }
    if (trailing != 0) {
        say(WARN_TRAILING.console);
        std::fprintf(stderr, "kestro: %s: %llu %s after the compressed data %s not used (not kestro data, or files joined)\n",
                     inputPath, static_cast<unsigned long long>(trailing), trailing == 1 ? "byte" : "bytes",
                     trailing == 1 ? "was" : "were");
        return EXIT_FAILURE_;
    }
    return EXIT_OK;
}

// The usage text, and its line on standard error for a script whose console
// goes to /dev/null.
int usageError() {
    say(USAGE);
    std::fputs(USAGE_LINE, stderr);
    return EXIT_USAGE;
}

// --help and --version print the product: a console that cannot take it is
// a failure, as a full disk is for a run.
int printed() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return EXIT_OK;
    const int error = errno;
    std::fprintf(stderr, "kestro: %s: %s\n", STANDARD_OUTPUT, std::strerror(error != 0 ? error : EIO));
    return EXIT_FAILURE_;
}

}  // namespace

int main(int argc, char** argv) {
    reserveStandardDescriptors();
    installSignalHandlers();
    // The one line a script asks for, without the banner: its "version 1.2"
    // names the method's lineage, not this release.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        say("kestro " KESTRO_TOOL_VERSION "\n");
        return printed();
    }
    say(BANNER);
    say(CREDITS_1);
    say(CREDITS_2);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        say(USAGE);
        return printed();
    }
    if (argc != 4) return usageError();
    const char* mode = argv[1];
    bool compress = false;
    if (std::strcmp(mode, "e") == 0 || std::strcmp(mode, "E") == 0) {
        compress = true;
    } else if (std::strcmp(mode, "d") == 0 || std::strcmp(mode, "D") == 0) {
        compress = false;
    } else {
        return usageError();
    }
    return run(compress, argv[2], argv[3]);
}
