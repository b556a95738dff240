// SPDX-License-Identifier: MIT
// kestro: the entry, the two files, one run, the run report.
//
// Exit status: 0 after a completed run, 2 after the usage text, 1 for every
// failure (the file that cannot be opened included) and for coded data that
// ended early or went on after its end, 128 + the signal when SIGINT,
// SIGTERM or SIGHUP ended the run. Every failure goes through fail(), which
// prints the message (and, on standard error, the file and the reason),
// closes the files and discards a partial output; the input is never
// touched. A terminating signal discards the output by the same rule.
//
// "-" names standard input as the first file and standard output as the
// second. With standard output as the output the data stream stays pure:
// the console messages go to standard error instead, the same text in the
// same order, and nowhere when standard error is that very file or pipe
// (2>&1, nohup): the status still tells.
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
#include "options.h"
#include "progress.h"
#include "runs.h"
#include "signals.h"
#include "system.h"

namespace {

// Where the console messages go: standard output, unless that is the data;
// nowhere when standard error is the data too.
std::FILE* console = stdout;
// Where the lines that name a file and a reason go: standard error, unless
// that is the output's data.
std::FILE* diagnostics = stderr;

void say(const char* text) {
    if (console) std::fputs(text, console);
}

// The line on standard error: the file, and why.
void tellWhy(const Failure& f) {
    if (!diagnostics) return;
    const char* reason = f.detail                                       ? f.detail
                         : f.message->systemReason && f.error != 0 ? std::strerror(f.error)
                                                                       : f.message->reason;
    std::fprintf(diagnostics, "kestro: %s: %s\n", f.path, reason);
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
    // A header still to be patched makes what was written useless: standard
    // output goes back to where the run found it.
    discardOutput(files.target);
    if (files.target.fd >= 0) closeDescriptor(files.target.fd);
    return EXIT_FAILURE_;
}

Failure runFailure(const RunResult result, const char* inputName, const char* outputName, const int error) {
    switch (result) {
        case RunResult::readFailed: return failure(ERR_READ, inputName, error);
        case RunResult::inputEnded: return failure(ERR_INPUT_ENDED, inputName);
        case RunResult::writeFailed: return failure(ERR_WRITE, outputName, error);
        case RunResult::ok:
        case RunResult::stopped:
        case RunResult::dataTruncated: break;
    }
    return {};
}

Failure headerFailure(const HeaderResult result, const char* inputName, const int error) {
    switch (result) {
        case HeaderResult::tooShort: return failure(ERR_TOO_SHORT, inputName);
        case HeaderResult::negative: return failure(ERR_BAD_HEADER, inputName);
        case HeaderResult::readFailed: return failure(ERR_READ, inputName, error);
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

bool beyondBound(const std::int32_t n, const std::uint64_t size) {
    const std::uint64_t bound = kestro_decompress_bound(static_cast<std::size_t>(size)) + std::uint64_t{LENGTH_SLACK};
    return static_cast<std::uint64_t>(n) > bound;
}

bool lengthImpossible(const std::int32_t n, const FileStatus& input) {
    if (!S_ISREG(input.st_mode)) return false;  // a pipe's size is known only at its end
    return beyondBound(n, static_cast<std::uint64_t>(input.st_size));
}

// The same check for compressed data that is counted as it is read: true
// once its end has been seen and the length is beyond what it could hold.
bool lengthImpossible(const std::int32_t n, const InputCount* const count) {
    if (!count) return false;
    const InputCount now = countNow(*count);
    return now.ended && beyondBound(n, now.bytes);
}

// What a run did, for the report and the checks after it.
struct Outcome {
    RunResult result = RunResult::ok;
    std::int32_t n = 0;
    Clock::time_point start, end;
    int error = 0;  // errno after a failed stream call
};

// What the runs' hook looks at between blocks: the progress line, when
// standard error is a terminal, and compressed data counted as it is read,
// which stops the run the moment its end shows that it cannot be kestro data
// of this length.
struct RunWatch {
    ProgressLine line;
    bool drawing;
    const InputCount* count;
    std::int32_t n;
};

bool watchRun(void* const state, const std::int32_t done) {
    RunWatch& watch = *static_cast<RunWatch*>(state);
    if (lengthImpossible(watch.n, watch.count)) return false;
    if (watch.drawing) drawProgress(watch.line, done);
    return true;
}

// One of the runs of runs.h, with the progress line when standard error is
// a terminal.
Outcome codeKnownLength(Files& files, const bool compress, const std::int32_t n) {
    Outcome o;
    o.n = n;
    o.start = Clock::now();
    RunWatch watch{{o.start, o.start, n, false}, isTerminal(STANDARD_ERROR_FD), files.inputCount, n};
    const ProgressHook hook{watchRun, &watch};
    const ProgressHook* const progress = watch.drawing || watch.count ? &hook : nullptr;
    RangeCoder coder{};
    FreqTree model{};
    initialise(model);
    errno = 0;
    o.result = compress ? compressFile(files.input, files.output, coder, model, n, progress)
                        : decompressFile(files.input, files.output, coder, model, n, progress);
    // The stream's failed call set it; nothing since has.
    o.error = errno;
    o.end = Clock::now();
    eraseProgress(watch.line);
    return o;
}

// Buffers for coding input of unknown length: the incremental encoder codes
// a whole piece at once when the output has room for three bytes per byte.
constexpr std::size_t PIECE = 1 << 16;
unsigned char pieceIn[PIECE];
unsigned char pieceOut[3 * PIECE + 64];

// Input of unknown length into an output that can take its header last:
// four zero bytes where it goes, then the coded data, then the real header
// over them, through the library's encoder of unknown length. The bytes are
// those of a run that knew the length.
Failure codeUnknownLength(Files& files, const char* inputName, const char* outputName, Outcome& o) {
    const std::int64_t headerAt = positionOf(files.output);
    if (headerAt < 0) return failure(ERR_WRITE, outputName, errno);
    kestro_stream* stream = nullptr;
    if (kestro_encoder_new(&stream, KESTRO_SIZE_UNKNOWN) != KESTRO_OK) return failure(ERR_WRITE, outputName, ENOMEM);
    o.start = Clock::now();
    Failure f;
    for (bool last = false; !last && !f;) {
        errno = 0;
        const std::size_t have = std::fread(pieceIn, 1, PIECE, files.input);
        if (std::ferror(files.input)) {
            f = failure(ERR_READ, inputName, errno);
            break;
        }
        last = have < PIECE;
        kestro_result r = KESTRO_MORE;
        for (std::size_t at = 0; r == KESTRO_MORE && (at < have || last);) {
            std::size_t produced = 0, consumed = 0;
            r = kestro_stream_code(stream, pieceOut, sizeof pieceOut, &produced, pieceIn + at, have - at, &consumed,
                                   last);
            at += consumed;
            if (std::fwrite(pieceOut, 1, produced, files.output) != produced) {
                f = failure(ERR_WRITE, outputName, errno);
                break;
            }
            if (r == KESTRO_MORE && consumed == 0 && produced == 0) break;  // the piece is used up
        }
        if (!f && r == KESTRO_E_SRC_TOO_LARGE) f = failure(ERR_TOO_LARGE, inputName);
        else if (!f && r != KESTRO_OK && r != KESTRO_MORE) f = failure(ERR_WRITE, outputName, EIO);
    }
    unsigned char header[4];
    std::size_t n = 0;
    if (!f && (kestro_encoder_header(stream, header) != KESTRO_OK || kestro_stream_size(stream, &n) != KESTRO_OK))
        f = failure(ERR_WRITE, outputName, EIO);
    kestro_stream_free(stream);
    if (f) return f;
    o.end = Clock::now();
    o.n = static_cast<std::int32_t>(n);
    if (std::fflush(files.output) != 0 || seekTo(files.output, headerAt) != 0 ||
        std::fwrite(header, 1, sizeof header, files.output) != sizeof header)
        return failure(ERR_WRITE, outputName, errno);
    return {};
}

// The line for bytes after the coded data, counted to the input's end, or
// as far as counting went.
void tellTrailing(const char* const inputName, const Trailing& left) {
    say(WARN_TRAILING.console);
    if (!diagnostics) return;
    const bool one = left.count == 1 && !left.atLeast;
    std::fprintf(diagnostics, "kestro: %s: %s%llu %s after the compressed data %s not used (not kestro data, or files joined)\n",
                 inputName, left.atLeast ? "at least " : "", static_cast<unsigned long long>(left.count),
                 one ? "byte" : "bytes", one ? "was" : "were");
}

int run(const bool compress, const char* inputPath, const char* outputPath) {
    const char* const inputName = isStandard(inputPath) ? STANDARD_INPUT : inputPath;
    const char* const outputName = isStandard(outputPath) ? STANDARD_OUTPUT : outputPath;
    Files files;
    FileStatus inputStat{};
    if (const Failure f = openInput(files, inputPath, compress, inputStat)) return fail(files, f);

    // Everything that can refuse the input does so before the output is
    // opened, so a refused run leaves an existing output untouched.
    std::int32_t n = 0;
    const bool lengthKnown = !compress || S_ISREG(inputStat.st_mode);  // else standard input, a pipe
    if (compress && lengthKnown) {
        if (const Failure f = inputSize(files.input, inputName, n)) return fail(files, f);
    } else if (!compress) {
        const HeaderResult header = readHeader(files.input, n);
        if (const Failure f = headerFailure(header, inputName, errno)) return fail(files, f);
        if (lengthImpossible(n, inputStat)) return fail(files, failure(ERR_LENGTH_IMPOSSIBLE, inputName));
    }
    if (const Failure f = openOutput(files, outputPath, compress, inputStat)) return fail(files, f);
    // Standard error that is the output itself (2>out) would put the lines
    // for a failure into the data.
    if (files.target.fd >= 0 && sameKeepingFiles(STANDARD_ERROR_FD, files.target.fd)) diagnostics = nullptr;
    // The banner is out before the long part: a run that a signal ends
    // still shows it.
    if (console) std::fflush(console);

    Outcome o;
    if (!lengthKnown && canPatchHeader(files.output)) {
        if (isStandard(outputPath)) {
            files.target.standardStart = standardOutputOffset();
            discardOnSignal(files.target);
        }
        if (const Failure f = codeUnknownLength(files, inputName, outputName, o)) return fail(files, f);
    } else {
        // Into a pipe the header goes first: the input is held until its
        // length is known. The report's time is the coding's, as for a file.
        if (!lengthKnown) {
            if (const Failure f = spoolInput(files, inputName, n)) return fail(files, f);
        }
        o = codeKnownLength(files, compress, n);
        // Compressed data from a pipe that ended long before its length
        // could be reached is no kestro data: refused as a file of that
        // size is, before it is read, and what was written is discarded.
        if (!compress && lengthImpossible(n, files.inputCount))
            return fail(files, failure(ERR_LENGTH_IMPOSSIBLE, inputName));
        if (const Failure f = runFailure(o.result, inputName, outputName, o.error)) return fail(files, f);
    }
    // The one read past the N bytes: data there means the size was wrong
    // (procfs says 0 for files with content) or the file grew meanwhile,
    // and the compressed file would silently lose the rest.
    if (compress && lengthKnown) {
        if (std::getc(files.input) != EOF) return fail(files, failure(ERR_INPUT_LONGER, inputName));
        if (std::ferror(files.input)) return fail(files, failure(ERR_READ, inputName, errno));
    }
    // The close would flush too, but then a full disk would show up only after
    // the report had claimed success.
    if (std::fflush(files.output) != 0) return fail(files, failure(ERR_WRITE, outputName, errno));
    if (files.target.standardStart >= 0) {
        files.target.standardStart = -1;  // the header is in place
        discardOnSignal(files.target);
    }

    const auto ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(o.end - o.start).count());
    if (console) {
        std::fprintf(console, "\nTime: %u msecs", ms);
        if (ms != 0) std::fprintf(console, "\nSpeed: %u kb/sec\n\n", static_cast<std::uint32_t>(o.n) / ms);
        // Shown while the rest of a pipe is counted, however long that takes.
        std::fflush(console);
    }

    // The output is complete and in place before anything after the coded
    // data is read: a signal while a pipe is counted to its end leaves it.
    // One that comes while it is being finished waits for that.
    blockTerminatingSignals();
    const int closed = std::fclose(files.output);
    const int closeError = errno;
    files.output = nullptr;
    if (closed != 0) return fail(files, failure(ERR_WRITE, outputName, closeError));
    giveAttributes(files.target, inputStat);
    keepOutputOnSignal();
    unblockTerminatingSignals();

    // A complete decode has read the coded data to its last byte; whatever
    // the input holds beyond it is counted, and the run ends with a warning.
    // The output stays what the format defines: bytes appended to a file
    // never change what it decodes to.
    const Trailing trailing = compress || o.result != RunResult::ok ? Trailing{} : bytesLeft(files.input);
    std::fclose(files.input);
    files.input = nullptr;
    say("\n");
    if (o.result == RunResult::dataTruncated) {
        say(WARN_TRUNCATED.console);
        tellWhy(failure(WARN_TRUNCATED, inputName));
        return EXIT_FAILURE_;
    }
    if (trailing.count != 0) {
        tellTrailing(inputName, trailing);
        return EXIT_FAILURE_;
    }
    return EXIT_OK;
}

// The usage text, and its line on standard error for a script whose console
// goes to /dev/null.
int usageError() {
    say(USAGE);
    if (diagnostics) std::fputs(USAGE_LINE, diagnostics);
    return EXIT_USAGE;
}

}  // namespace

int toolMain(int argc, char** argv) {
    reserveStandardDescriptors();
    installSignalHandlers();
    // The option form: by the program's name, or by an option of that form
    // first. Every other argument list is the first form's, as it always was.
    const char* const name = programName(argv[0]);
    if (std::strcmp(name, "unkestro") == 0) return optionForm(argc, argv, true, false);
    if (std::strcmp(name, "kestrocat") == 0) return optionForm(argc, argv, true, true);
    if (argc >= 2 && startsOptionForm(argv[1])) return optionForm(argc, argv, false, false);
    // The one line a script asks for, without the banner: its "version 1.2"
    // names the method's lineage, not this release.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        say("kestro " KESTRO_TOOL_VERSION "\n");
        return standardOutputPrinted() ? EXIT_OK : EXIT_FAILURE_;
    }
    // Decided before the banner, which is the first message: with the data
    // on standard output, every message goes to standard error.
    if (argc == 4 && isStandard(argv[3])) {
        console = stderr;
        if (!closedAtStart(STANDARD_OUTPUT_FD) && sameKeepingFiles(STANDARD_ERROR_FD, STANDARD_OUTPUT_FD)) {
            console = nullptr;
            diagnostics = nullptr;
        }
    }
    say(BANNER);
    say(CREDITS_1);
    say(CREDITS_2);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        say(USAGE);
        say(HELP);
        say(OPTION_FORM_SUMMARY);
        return standardOutputPrinted() ? EXIT_OK : EXIT_FAILURE_;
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
