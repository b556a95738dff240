// SPDX-License-Identifier: MIT
#include "members.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codegen.h"
#include "freq_tree.h"
#include "kestro.h"
#include "runs.h"

namespace {

// Pieces in which input of unknown length is read: the incremental encoder
// codes a whole piece at once when the output has room for three bytes per
// byte.
constexpr std::size_t PIECE = 1 << 16;

struct Watch {
    InputProgress* progress;
    std::uint64_t base;          // compressing: input bytes before this member
    std::FILE* input;            // decompressing: asked where it stands
    const InputCount* count;     // decompressing a counted stream: its end gives its size
    std::uint64_t memberStart;   // ... and where this member began
    std::int32_t n;
    bool impossible = false;
};

bool watchCompress(void* const state, const std::int32_t done) {
    Watch& w = *static_cast<Watch*>(state);
    if (w.progress) w.progress->store(w.base + static_cast<std::uint64_t>(done), std::memory_order_relaxed);
    return true;
}

// A counted stream that has ended is held to the bound its size gives the
// member, as a file is before the run.
bool watchDecompress(void* const state, std::int32_t) {
    Watch& w = *static_cast<Watch*>(state);
    const InputCount now = w.count ? countNow(*w.count) : InputCount{};
    if (now.ended &&
        static_cast<std::uint64_t>(w.n) > kestro_decompress_bound(static_cast<std::size_t>(now.bytes - w.memberStart))) {
        w.impossible = true;
        return false;
    }
    if (w.progress) {
        // Where the stream cannot say where it stands (a pipe on Windows),
        // what has come is near enough for a progress line.
        const std::int64_t at = positionOf(w.input);
        if (at >= 0 || w.count)
            w.progress->store(at >= 0 ? static_cast<std::uint64_t>(at) : now.bytes, std::memory_order_relaxed);
    }
    return true;
}

MemberResult failed(MemberResult r, const MemberError error, const int systemError = 0) {
    r.error = error;
    r.systemError = systemError;
    return r;
}

// After a member: whether the input goes on. A byte read to see is put back.
bool moreInput(std::FILE* const in, int& error) {
    errno = 0;
    const int c = std::getc(in);
    if (c == EOF) {
        error = std::ferror(in) ? (errno ? errno : EIO) : 0;
        return false;
    }
    std::ungetc(c, in);
    return true;
}

MemberResult compressKnown(std::FILE* in, const std::uint64_t size, std::FILE* out, const std::uint64_t part,
                           InputProgress* const progress) {
    MemberResult r;
    std::uint64_t left = size;
    do {
        const std::uint64_t n = std::min(left, part);
        RangeCoder<std::FILE*> coder{};
        FreqTree model{};
        initialise(model);
        Watch watch{progress, r.bytesIn, nullptr, nullptr, 0, 0};
        const ProgressHook hook{watchCompress, &watch};
        errno = 0;
        const RunResult result = compressFile(in, out, coder, model, static_cast<std::int32_t>(n), &hook);
        const int error = errno;
        switch (result) {
            case RunResult::ok: break;
            case RunResult::readFailed: return failed(r, MemberError::read, error ? error : EIO);
            case RunResult::inputEnded: return failed(r, MemberError::inputShorter);
            case RunResult::writeFailed: return failed(r, MemberError::write, error ? error : EIO);
            case RunResult::dataTruncated:
            case RunResult::stopped: return failed(r, MemberError::read, EIO);  // not a compressor's result
        }
        left -= n;
        r.bytesIn += n;
        ++r.members;
    } while (left > 0);
    // The one read past the input's size: more means the size was wrong or
    // the file grew, and the compressed file would lose the rest.
    int error = 0;
    if (moreInput(in, error)) return failed(r, MemberError::inputLonger);
    if (error) return failed(r, MemberError::read, error);
    return r;
}

// Input of unknown length into an output that can take each member's
// header last: four zero bytes where it goes, the coded data, then the real
// header over them, through the library's encoder of unknown length. The
// bytes are those of a run that knew the length.
MemberResult compressStreamPatched(std::FILE* in, std::FILE* out, const std::uint64_t part, CodingBuffers& buffers,
                                   InputProgress* const progress) {
    MemberResult r;
    for (;;) {
        const std::int64_t headerAt = positionOf(out);
        if (headerAt < 0) return failed(r, MemberError::write, errno);
        kestro_stream* stream = nullptr;
        if (kestro_encoder_new(&stream, KESTRO_SIZE_UNKNOWN) != KESTRO_OK) return failed(r, MemberError::write, ENOMEM);
        std::uint64_t member = 0;
        bool ended = false;
        MemberError error = MemberError::none;
        int systemError = 0;
        while (error == MemberError::none) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, part - member));
            errno = 0;
            const std::size_t have = want ? std::fread(buffers.pieceIn.data(), 1, want, in) : 0;
            if (std::ferror(in)) {
                error = MemberError::read;
                systemError = errno ? errno : EIO;
                break;
            }
            ended = have < want;
            member += have;
            const bool last = ended || member == part;
            kestro_result code = KESTRO_MORE;
            for (std::size_t at = 0; code == KESTRO_MORE && (at < have || last);) {
                std::size_t produced = 0, consumed = 0;
                code = kestro_stream_code(stream, buffers.pieceOut.data(), buffers.pieceOut.size(), &produced,
                                          buffers.pieceIn.data() + at, have - at, &consumed, last);
                at += consumed;
                if (std::fwrite(buffers.pieceOut.data(), 1, produced, out) != produced) {
                    error = MemberError::write;
                    systemError = errno ? errno : EIO;
                    break;
                }
                if (code == KESTRO_MORE && consumed == 0 && produced == 0) break;  // the piece is used up
            }
            if (error == MemberError::none && code != KESTRO_OK && code != KESTRO_MORE) {
                error = MemberError::write;
                systemError = EIO;
            }
            if (progress) progress->store(r.bytesIn + member, std::memory_order_relaxed);
            if (last) break;
        }
        unsigned char header[4];
        if (error == MemberError::none && kestro_encoder_header(stream, header) != KESTRO_OK) {
            error = MemberError::write;
            systemError = EIO;
        }
        kestro_stream_free(stream);
        if (error != MemberError::none) return failed(r, error, systemError);
        if (std::fflush(out) != 0 || seekTo(out, headerAt) != 0 ||
            std::fwrite(header, 1, sizeof header, out) != sizeof header || std::fflush(out) != 0 ||
            seekToEnd(out) != 0)
            return failed(r, MemberError::write, errno ? errno : EIO);
        r.bytesIn += member;
        ++r.members;
        if (ended) return r;
        int readError = 0;
        if (!moreInput(in, readError)) return readError ? failed(r, MemberError::read, readError) : r;
    }
}

// Input of unknown length into a pipe, whose header must come first: each
// part is held in an unnamed temporary file until its length is known.
MemberResult compressStreamSpooled(std::FILE* in, std::FILE* out, const std::uint64_t part, CodingBuffers& buffers,
                                   InputProgress* const progress) {
    MemberResult r;
    for (;;) {
        const int spool = unnamedFile(spoolDirectory().path);
        if (spool < 0) return failed(r, MemberError::spool, errno);
        std::FILE* const heldStream = streamOn(spool, "w+b");
        if (!heldStream) {
            const int error = errno;
            closeDescriptor(spool);
            return failed(r, MemberError::spool, error);
        }
        std::setvbuf(heldStream, nullptr, _IOFBF, PIECE);
        std::uint64_t held = 0;
        bool ended = false;
        MemberError error = MemberError::none;
        int systemError = 0;
        while (held < part) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, part - held));
            errno = 0;
            const std::size_t have = std::fread(buffers.pieceIn.data(), 1, want, in);
            if (std::ferror(in)) {
                error = MemberError::read;
                systemError = errno ? errno : EIO;
                break;
            }
            if (std::fwrite(buffers.pieceIn.data(), 1, have, heldStream) != have) {
                error = MemberError::spool;
                systemError = errno ? errno : EIO;
                break;
            }
            held += have;
            if (have < want) {
                ended = true;
                break;
            }
        }
        // Back to its start for reading: a full disk shows here at the latest.
        errno = 0;
        if (error == MemberError::none && (std::fflush(heldStream) != 0 || seekTo(heldStream, 0) != 0)) {
            error = MemberError::spool;
            systemError = errno ? errno : EIO;
        }
        if (error != MemberError::none) {
            std::fclose(heldStream);
            return failed(r, error, systemError);
        }
        MemberResult one = compressKnown(heldStream, held, out, part, nullptr);
        std::fclose(heldStream);
        if (one.error != MemberError::none) return failed(r, one.error, one.systemError);
        r.bytesIn += held;
        r.members += one.members;
        if (progress) progress->store(r.bytesIn, std::memory_order_relaxed);
        if (ended) return r;
        int readError = 0;
        if (!moreInput(in, readError)) return readError ? failed(r, MemberError::read, readError) : r;
    }
}

bool allZero(const unsigned char* const bytes, const std::size_t n) {
    return std::all_of(bytes, bytes + n, [](const unsigned char b) { return b == 0; });
}

}  // namespace

CodingBuffers::CodingBuffers() : pieceIn(PIECE), pieceOut(3 * PIECE + 64) {}

MemberResult compressMembers(std::FILE* in, const std::int64_t size, std::FILE* out, const bool canPatch,
                             const std::uint64_t part, CodingBuffers& buffers, InputProgress* const progress) {
    if (size >= 0) return compressKnown(in, static_cast<std::uint64_t>(size), out, part, progress);
    return canPatch ? compressStreamPatched(in, out, part, buffers, progress)
                    : compressStreamSpooled(in, out, part, buffers, progress);
}

MemberResult decompressMembers(std::FILE* in, const std::int64_t size, const InputCount* const count, std::FILE* out,
                               InputProgress* const progress) {
    MemberResult r;
    // Where the member being read began, from where the run began reading.
    // A stream that cannot say where it stands (a pipe on Windows) leaves
    // the members after the first to be held to the bound of all that has
    // come, and the offset of bytes that are no member unknown.
    const std::int64_t origin = positionOf(in);
    const bool tracked = origin >= 0;
    std::uint64_t memberStart = 0;
    const auto position = [&]() -> std::uint64_t {
        const std::int64_t at = positionOf(in);
        return at >= origin && tracked ? static_cast<std::uint64_t>(at - origin) : memberStart;
    };
    for (bool first = true;; first = false) {
        // A failure found after the first member is data that is no member:
        // where it begins says what the file was up to there.
        const auto notKestro = [&](const MemberError asFirst) {
            r.trailingAt = tracked ? memberStart : UNKNOWN_OFFSET;
            return failed(r, first ? asFirst : MemberError::trailing);
        };
        unsigned char head[8];
        errno = 0;
        const std::size_t got = readBytes(in, head, 4);
        if (std::ferror(in)) return failed(r, MemberError::read, errno ? errno : EIO);
        // After a complete member, the end, or zero bytes to the end (the
        // padding tar adds), are no failure.
        if (got < 4) {
            if (!first && allZero(head, got)) break;
            return notKestro(MemberError::tooShort);
        }
        std::int32_t n = 0;
        const unsigned char header[4] = {head[0], head[1], head[2], head[3]};
        if (lengthOf(header, n) != HeaderResult::ok) return notKestro(MemberError::negative);
        if (n == 0) {
            // Nothing to decode: only the coder's four flushed bytes follow.
            const std::size_t rest = readBytes(in, head + 4, 4);
            if (std::ferror(in)) return failed(r, MemberError::read, errno ? errno : EIO);
            if (rest < 4) {
                if (!first && allZero(head, 4 + rest)) break;
                return notKestro(MemberError::truncated);
            }
            ++r.members;
            memberStart = position();
            continue;
        }
        // No complete member of the bytes that are left can hold more.
        if (size >= 0) {
            const auto total = static_cast<std::uint64_t>(size);
            const std::uint64_t left = total - std::min(memberStart, total);
            if (static_cast<std::uint64_t>(n) > kestro_decompress_bound(static_cast<std::size_t>(left)))
                return notKestro(MemberError::impossible);
        }
        RangeCoder<std::FILE*> coder{};
        FreqTree model{};
        initialise(model);
        // A counted stream counts from its own start, where origin is.
        const std::uint64_t countedStart = memberStart + static_cast<std::uint64_t>(std::max<std::int64_t>(origin, 0));
        Watch watch{progress, 0, in, count, countedStart, n};
        const ProgressHook hook{watchDecompress, &watch};
        errno = 0;
        const RunResult result = decompressFile(in, out, coder, model, n, &hook);
        const int error = errno;
        switch (result) {
            case RunResult::ok: break;
            case RunResult::readFailed: return failed(r, MemberError::read, error ? error : EIO);
            case RunResult::writeFailed: return failed(r, MemberError::write, error ? error : EIO);
            case RunResult::dataTruncated:
                if (watch.count && watch.impossible) return notKestro(MemberError::impossible);
                if (const InputCount now = count ? countNow(*count) : InputCount{};
                    now.ended && static_cast<std::uint64_t>(n) >
                                     kestro_decompress_bound(static_cast<std::size_t>(now.bytes - watch.memberStart)))
                    return notKestro(MemberError::impossible);
                return notKestro(MemberError::truncated);
            case RunResult::stopped: return notKestro(MemberError::impossible);
            case RunResult::inputEnded: return failed(r, MemberError::read, EIO);  // not a decoder's result
        }
        r.bytesOut += static_cast<std::uint64_t>(n);
        ++r.members;
        memberStart = position();
    }
    // At the end of the input: all that came was taken.
    r.bytesIn = tracked || !count ? position() : countNow(*count).bytes;
    return r;
}
