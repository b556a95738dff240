// kestro: the entry, the two files, one run, the run report.
//
// Exit status: 0 after a completed run, 2 after the usage text, 1 for every
// failure (the file that cannot be opened included) and for coded data that
// ended early, 128 + the signal when SIGINT, SIGTERM or SIGHUP ended the run.
// Every failure goes through fail(), which prints the message, closes the
// files and discards a partial output; the input is never touched. A
// terminating signal discards the output by the same rule.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codegen.h"
#include "files.h"
#include "freq_tree.h"
#include "messages.h"
#include "progress.h"
#include "runs.h"
#include "signals.h"

namespace {

void say(const char* text) { std::printf("%s", text); }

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
