// SPDX-License-Identifier: MIT
// The option form end to end: the real binary over a table of cases, each
// a directory laid out before the run and listed whole after it (names,
// kinds, contents, modes, times), the status and standard error. Where the
// conventions agree, gzip runs as the peer on the same layout and must leave
// the same names, kinds, modes and times, and fail where kestro fails (its
// warning status 2 is kestro's failure, 1): "as gzip does" is checked, not
// assumed. Then the cases that are kestro's own: outputs that are never
// half-written, signals, the prompt, joined and split files, many files on
// threads, tar.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "stream_support.h"

namespace {

using namespace kestro_test;

// A second after the epoch's billionth: the inputs' modification time, which
// every output must carry.
constexpr timespec LONG_AGO = {1000000001, 0};

// Compresses in this process through the test support code, not by running the binary, which gives
// the tests bytes to compare the binary's output with. The length is passed as a signed 32-bit
// number, so data must stay below 2 GiB.
Bytes packed(const Bytes& data) {
    Bytes out;
    compressInMemory(data, static_cast<std::int32_t>(data.size()), out);
    return out;
}

// Takes the first vector by value and appends to that copy, so the caller's own vector is
// unchanged and calls can be nested, as the rows with three joined parts do.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Replaces from left to right and continues after the inserted text, so a replacement is not
// searched again: with ".k" for "{s}", "a{s}{s}" becomes "a.k{s}" and then "a.k.k". The string to
// replace must not be empty, since an empty string is found at any position and the loop would not
// end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// Gives nullptr when neither path can be executed. checkRow tests for that before it lays out
// gzip's directory, and gzipped relies on this order because it uses the result unchecked.
const char* gzipPath() {
    for (const char* p : {"/usr/bin/gzip", "/bin/gzip"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

// An entry laid out before a run. Names hold "{s}" for the suffix: ".k",
// or ".gz" in gzip's directory.
struct Entry {
    // The helper functions below fill the members by position, so a new member belongs at the end
    // or the helpers must change with it.
    enum Kind { file, packedFile, directory, symlink, hardlink } kind = file;
    std::string name;
    Bytes bytes;         // file: its bytes; packedFile: what it holds, compressed by the tool under test
    std::string target;  // symlink, hardlink
    // Applied with chmod to files and directories. The link helpers pass 0, which layOut does not
    // read.
    mode_t mode = 0644;
};
Entry file(const std::string& name, const Bytes& bytes, const mode_t mode = 0644) {
    return {Entry::file, name, bytes, "", mode};
}
// Holds the plain bytes. layOut compresses them with the function it is given, so one row can
// serve both kestro's directory and gzip's.
Entry packedFile(const std::string& name, const Bytes& bytes) { return {Entry::packedFile, name, bytes, "", 0644}; }
Entry directory(const std::string& name, const mode_t mode = 0755) { return {Entry::directory, name, {}, "", mode}; }
// The target is stored in the link as written, apart from "{s}", so it is resolved from the link's
// own directory: "../elsewhere" in d/l leads to elsewhere beside d.
Entry symlink(const std::string& name, const std::string& target) { return {Entry::symlink, name, {}, target, 0}; }
// Unlike a symbolic link's target, this one is a name relative to the root of the layout, and its
// entry must come earlier in the row because link() needs an existing file.
Entry hardlink(const std::string& name, const std::string& target) { return {Entry::hardlink, name, {}, target, 0}; }

// What an entry must be after the run.
struct Expect {
    enum Kind { file, directory, symlink } kind = file;
    std::string name;
    // Chooses what checkRow compares: nothing for any, the bytes themselves for raw, and the
    // compressed form of the bytes for packedOf.
    enum Content { any, raw, packedOf } content = any;
    Bytes bytes;
    // Left empty, the mode is not checked.
    std::optional<mode_t> mode;
    bool oldTimes = false;  // the input's modification time
};
// For an input the run must leave alone: its bytes and its old modification time are checked, its
// mode is not.
Expect same(const std::string& name, const Bytes& bytes) { return {Expect::file, name, Expect::raw, bytes, {}, true}; }
// For a file whose exact bytes are known. It differs from same only in that a mode can be demanded
// too.
Expect made(const std::string& name, const Bytes& bytes, std::optional<mode_t> mode = std::nullopt) {
    return {Expect::file, name, Expect::raw, bytes, mode, true};
}
// Takes the uncompressed bytes and lets checkRow compress them. It fits a new output as well as a
// packedFile input that was kept, because layOut made that input's bytes with the same function.
Expect packedAs(const std::string& name, const Bytes& original, std::optional<mode_t> mode = std::nullopt) {
    return {Expect::file, name, Expect::packedOf, original, mode, true};
}
// Checks the kind alone. A directory's modification time changes when an output is made in it, so
// the old time cannot be expected.
Expect dirAfter(const std::string& name) { return {Expect::directory, name, Expect::any, {}, {}, false}; }
// Checks that the name is still a symbolic link; where it points is not compared.
Expect linkAfter(const std::string& name) { return {Expect::symlink, name, Expect::any, {}, {}, false}; }

// One run of the tool and what must be true after it. The table in rows() uses designated
// initializers, which must follow the order of these members, so moving a member means reordering
// the rows that name it.
struct Row {
    std::string name;
    std::vector<std::string> args;  // after the program's name; "{s}" the suffix
    std::vector<Entry> before;
    // Without a value, checkRow leaves the run's standard input at the default of RunOptions.
    std::optional<Bytes> stdinData;
    int status = 0;
    // A file missing from this list fails the row just as a listed file that does not exist does,
    // so kept inputs and directories have to be named here too.
    std::vector<Expect> after;      // the directory's whole listing afterwards
    std::string err;                // standard error, exactly; "{s}" the suffix
    // Makes checkRow repeat the row with gzip in a second directory and compare the two results.
    bool peer = false;              // gzip does the same
    // Without a value, standard output is not checked at all; an empty value would demand that
    // nothing was written.
    std::optional<Bytes> out;       // standard output, exactly
    bool outPacked = false;         // ... compressed (kestro's bytes of *out)
};

struct Found {
    char kind;  // 'f', 'd', 'l'
    Bytes bytes;
    // The permission bits with set-user-ID, set-group-ID and sticky, without the file type.
    mode_t mode;
    time_t mtime;
};

// Walks the tree below root and keys each entry by its path relative to root. The map keeps the
// names sorted, which checkRow relies on when it compares them with a sorted list. With contents
// false no file is read, which matters for the tests whose input is 1 GiB.
std::map<std::string, Found> listing(const std::string& root, const bool contents = true) {
    std::map<std::string, Found> found;
    // With an error code the iterator does not throw: a directory that cannot be opened ends the
    // walk, and the listing holds what was found up to then.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored); it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string path = it->path().string();
        struct stat st {};
        // lstat describes a link itself and not its target, so links that lead nowhere are listed
        // too. An entry that has vanished since the iterator saw it is left out.
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Whatever is neither a link nor a directory counts as a file.
        const char kind = S_ISLNK(st.st_mode) ? 'l' : S_ISDIR(st.st_mode) ? 'd' : 'f';
        Bytes bytes;
        if (kind == 'f' && contents) bytes = readFile(path).value_or(Bytes{});
        // The extra 1 drops the slash after the root: below /tmp/x, the path /tmp/x/d/a is stored
        // as d/a. The root must therefore come without a slash at its end.
        found[path.substr(root.size() + 1)] = {kind, bytes, st.st_mode & 07777, st.st_mtim.tv_sec};
        // A link is listed as itself and not entered, so the file elsewhere/x does not turn up a
        // second time as d/l/x.
        if (kind == 'l') it.disable_recursion_pending();
    }
    return found;
}

// Lays the entries out under root, with `suffix` for "{s}" and `compress`
// making the packed files' bytes.
template <typename Compress>
void layOut(const std::string& root, const std::vector<Entry>& entries, const std::string& suffix, Compress compress) {
    // Entries are made in the row's order, so a directory must stand before the files in it. A
    // failed ASSERT returns from this function alone: the caller goes on, with the test already
    // marked as failed.
    for (const Entry& e : entries) {
        const std::string path = root + "/" + replaceAll(e.name, "{s}", suffix);
        switch (e.kind) {
            case Entry::file:
            case Entry::packedFile:
                // The compress function is called for packed files only; plain files are written
                // as they are.
                writeFile(path, e.kind == Entry::file ? e.bytes : compress(e.bytes));
                // Set explicitly so that the umask of the test run has no influence on the mode.
                ASSERT_EQ(::chmod(path.c_str(), e.mode), 0);
                break;
            // Made writable at first, whatever mode the row asks for, so that later entries can be
            // created inside. The second loop sets the final mode.
            case Entry::directory: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); break;
            case Entry::symlink: ASSERT_EQ(::symlink(replaceAll(e.target, "{s}", suffix).c_str(), path.c_str()), 0); break;
            case Entry::hardlink:
                // link() would resolve a relative target from the test's own working directory, so
                // the root is put in front of it.
                ASSERT_EQ(::link((root + "/" + replaceAll(e.target, "{s}", suffix)).c_str(), path.c_str()), 0);
                break;
        }
    }
    // Times last: a directory's changes as its entries are made.
    for (const Entry& e : entries) {
        // A hard link shares its times with its target, which gets them under its own name, and
        // the modification time of a symbolic link is not compared.
        if (e.kind == Entry::symlink || e.kind == Entry::hardlink) continue;
        const std::string path = root + "/" + replaceAll(e.name, "{s}", suffix);
        const timespec times[2] = {LONG_AGO, LONG_AGO};
        // Sets the access time and the modification time, both to LONG_AGO. A tool that did not
        // carry the time over would leave the time of the run on its output, which checkRow would
        // notice.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        if (e.kind == Entry::directory) {
            // Done after the entries exist, since a mode without write permission would have
            // stopped them from being made. Changing the mode does not touch the modification time
            // just set.
            ASSERT_EQ(::chmod(path.c_str(), e.mode), 0);
        }
    }
}

// Makes the packed files of gzip's directory with gzip itself, since it cannot read kestro's
// format. -c sends the result to standard output, and -n leaves the name and time out of the
// header, so the temporary file's name does not get into the bytes.
Bytes gzipped(const Bytes& data) {
    TempDir dir;
    writeFile(dir.path("in"), data);
    RunOptions options;
    options.native = true;
    const ProcessResult r = runKestro({"-c", "-n", dir.path("in")}, options, gzipPath());
    return toBytes(r.out);
}

// Turns the row's arguments into those of the tool to run. For kestro only "{s}" is replaced. For
// gzip, {"-zf", "a{s}"} becomes {"-k", "-f", "a.gz"}, and {"-z", "--rm", "a"} becomes {"a"},
// because removing the input is gzip's default.
std::vector<std::string> argsFor(const Row& row, const std::string& suffix, const bool gzip) {
    std::vector<std::string> args;
    bool removing = false;
    for (const std::string& a : row.args) {
        if (gzip && a == "--rm") {
            // Remembered rather than passed on: it decides below whether -k is put in front.
            removing = true;
            continue;
        }
        // gzip has no -z (xz and zstd have): it compresses by default.
        if (gzip && a.size() > 1 && a[0] == '-' && a[1] != '-') {
            // Only groups of short options get here; "-" alone and long options go on unchanged.
            // "-zrf" becomes "-rf".
            std::string letters = a;
            letters.erase(std::remove(letters.begin() + 1, letters.end(), 'z'), letters.end());
            // A plain "-z" has shrunk to "-", which gzip would take as the name of standard input,
            // so it is dropped.
            if (letters == "-") continue;
            args.push_back(replaceAll(letters, "{s}", suffix));
            continue;
        }
        args.push_back(replaceAll(a, "{s}", suffix));
    }
    // kestro keeps its inputs unless --rm, as zstd; gzip removes them
    // unless -k.
    if (gzip && !removing) args.insert(args.begin(), "-k");
    return args;
}

// Runs one row in a fresh directory and checks the status, both output streams and the files left
// behind. With peer set, it then runs gzip on the same layout and compares that directory with the
// first listing. It returns nothing because GTEST_SKIP needs a void function.
void checkRow(const Row& row) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    layOut(dir.root(), row.before, ".k", packed);
    RunOptions options;
    // Running inside the directory lets the rows use short relative names, and the messages then
    // show those names and no temporary path.
    options.cwd = dir.root();
    if (row.stdinData) options.stdinData = *row.stdinData;
    const ProcessResult r = runKestro(argsFor(row, ".k", false), options);
    // The run did not take place, so its status and output would mean nothing to the checks below.
    if (r.skipped) GTEST_SKIP() << r.skipped;
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, replaceAll(row.err, "{s}", ".k"));
    if (row.out) {
        // For packed output the expected bytes are compressed here, so the row itself can give the
        // plain ones.
        EXPECT_EQ(toBytes(r.out), row.outPacked ? packed(*row.out) : *row.out);
    }

    // Taken once and used twice: against the row's expectations and, further down, against what
    // gzip left.
    const auto found = listing(dir.root());
    std::vector<std::string> names, expectedNames;
    for (const auto& [name, f] : found) names.push_back(name);
    for (const Expect& e : row.after) expectedNames.push_back(replaceAll(e.name, "{s}", ".k"));
    // The names from the map are already in order. The expected ones follow the row's order and
    // are sorted after the suffix is put in, because the suffix affects where a name belongs.
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(names, expectedNames) << "the files afterwards (a temporary left behind shows here)";
    for (const Expect& e : row.after) {
        const std::string name = replaceAll(e.name, "{s}", ".k");
        const auto f = found.find(name);
        // A missing file has already failed the comparison of names; going on would dereference
        // the end of the map.
        if (f == found.end()) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(f->second.kind, e.kind == Expect::file ? 'f' : e.kind == Expect::directory ? 'd' : 'l');
        if (e.content == Expect::raw) {
            EXPECT_EQ(f->second.bytes, e.bytes);
        }
        if (e.content == Expect::packedOf) {
            EXPECT_EQ(f->second.bytes, packed(e.bytes));
        }
        if (e.mode) {
            EXPECT_EQ(f->second.mode, *e.mode);
        }
        if (e.oldTimes) {
            // Whole seconds are compared, which is enough because LONG_AGO has no fraction.
            EXPECT_EQ(f->second.mtime, LONG_AGO.tv_sec) << "the input's modification time";
        }
    }

    if (!row.peer) return;
    const char* gzip = gzipPath();
    if (!gzip) {
        // A plain return and not a skip: the row's own checks have been made and should count as
        // the result.
        std::printf("(gzip is not installed: the peer comparison of \"%s\" is skipped)\n", row.name.c_str());
        return;
    }
    // A second directory keeps the two tools apart. It gets the same entries, with .gz for the
    // suffix and gzip's own compressed bytes.
    TempDir peer;
    layOut(peer.root(), row.before, ".gz", gzipped);
    RunOptions peerOptions;
    peerOptions.cwd = peer.root();
    peerOptions.native = true;
    if (row.stdinData) peerOptions.stdinData = *row.stdinData;
    const ProcessResult g = runKestro(argsFor(row, ".gz", true), peerOptions, gzip);
    // Only zero against nonzero is compared, since the two tools use different numbers for some
    // failures.
    EXPECT_EQ(g.status != 0, r.status != 0) << "gzip's status " << g.status << ": " << g.err;
    std::map<std::string, Found> theirs;
    // Renames gzip's files to kestro's suffix so that the two listings can be matched by name:
    // a.gz.gz becomes a.k.k. Building a new map also sorts the changed names again.
    for (const auto& [name, f] : listing(peer.root())) theirs[replaceAll(name, ".gz", ".k")] = f;
    std::vector<std::string> peerNames;
    for (const auto& [name, f] : theirs) peerNames.push_back(name);
    EXPECT_EQ(peerNames, names) << "gzip left other files";
    for (const auto& [name, f] : found) {
        const auto t = theirs.find(name);
        if (t == theirs.end()) continue;
        SCOPED_TRACE("as gzip: " + name);
        EXPECT_EQ(t->second.kind, f.kind);
        // Modes and times are compared for files only. A directory's time depends on when outputs
        // were made in it, which differs between the two runs.
        if (f.kind == 'f') {
            EXPECT_EQ(t->second.mode, f.mode);
            EXPECT_EQ(t->second.mtime, f.mtime);
            // Names ending in .k hold two different formats, so only the other files must have
            // equal bytes. The length is tested first because for a one-letter name such as "a"
            // the subtraction would wrap around and substr would throw.
            if (name.size() < 2 || name.substr(name.size() - 2) != ".k") {
                EXPECT_EQ(t->second.bytes, f.bytes);
            }
        }
    }
}

// 57 bytes in lines of 20, 20 and 17, so the rows with a part size of 20 cut it at its line ends.
// It compresses to 49 bytes, and 1 - 49/57 is the 14.0% in the expected messages. A change to the
// text means new numbers in the -v and -l rows.
const Bytes TEXT = toBytes("sensor 7 reading 42\nsensor 7 reading 43\nsensor 9 offline\n");
// 43 bytes, which must differ from TEXT so that a check can tell an overwritten file from an
// untouched one and see the order of joined results.
const Bytes OTHER = toBytes("another file's bytes, another file's bytes\n");

// Builds the table anew when called. The compressed inputs and the expected results come from
// packed, so the rows hold no compressed bytes written out by hand.
std::vector<Row> rows() {
    const Bytes empty;
    // Two complete compressed files, 49 and 41 bytes long. The -l row expects 90 bytes against 57,
    // the length of the first one alone, which gives the ratio of -57.9%.
    const Bytes joined = concat(packed(TEXT), packed(OTHER));
    const Bytes whole = packed(TEXT);
    // One byte short of a complete file. The header is intact, so the error is found in the data
    // after it and not in the length.
    const Bytes cut(whole.begin(), whole.end() - 1);
    // The damaged headers can be worked out by hand. FF FF FF FF is -1 as a signed 32-bit length.
    // The first four bytes of "notes", 6E 6F 74 65, read with the lowest byte first, give
    // 0x65746F6E or 1702129518, the length the -l row expects and far more than six bytes can
    // hold.
    return {
        // FILE to FILE.k and back, the inputs kept.
        {.name = "compress a file", .args = {"-z", "a"}, .before = {file("a", TEXT)},
         .after = {same("a", TEXT), packedAs("a{s}", TEXT, 0644)}, .peer = true},
        {.name = "compress is the default", .args = {"-v", "a"}, .before = {file("a", TEXT)},
         .after = {same("a", TEXT), packedAs("a{s}", TEXT)},
         .err = "a:\t 14.0% (57 => 49 bytes) -- created a{s}\n"},
        {.name = "--rm removes the input once its output is in place", .args = {"-z", "--rm", "a"},
         .before = {file("a", TEXT)}, .after = {packedAs("a{s}", TEXT)}, .peer = true},
        {.name = "restore", .args = {"-d", "a{s}"}, .before = {packedFile("a{s}", TEXT)},
         .after = {packedAs("a{s}", TEXT), made("a", TEXT)}, .peer = true},
        {.name = "restore with --rm", .args = {"-d", "--rm", "a{s}"}, .before = {packedFile("a{s}", TEXT)},
         .after = {made("a", TEXT)}, .peer = true},
        // As xz and zstd (gzip has no -z).
        {.name = "the last of -z and -d counts", .args = {"-d", "-z", "a"}, .before = {file("a", TEXT)},
         .after = {same("a", TEXT), packedAs("a{s}", TEXT)}},
        {.name = "an empty file", .args = {"-z", "e"}, .before = {file("e", empty)},
         .after = {same("e", empty), packedAs("e{s}", empty)}, .peer = true},
        {.name = "modes are the input's", .args = {"-z", "private", "shared", "program"},
         .before = {file("private", TEXT, 0600), file("shared", TEXT, 0640), file("program", TEXT, 0755)},
         .after = {made("private", TEXT, 0600), made("shared", TEXT, 0640), made("program", TEXT, 0755),
                   packedAs("private{s}", TEXT, 0600), packedAs("shared{s}", TEXT, 0640),
                   packedAs("program{s}", TEXT, 0755)},
         .peer = true},
        {.name = "several files, one missing: the others are done", .args = {"-z", "a", "missing", "b"},
         .before = {file("a", TEXT), file("b", OTHER)}, .status = 1,
         .after = {same("a", TEXT), same("b", OTHER), packedAs("a{s}", TEXT), packedAs("b{s}", OTHER)},
         .err = "kestro: missing: No such file or directory\n", .peer = true},
        {.name = "another suffix", .args = {"-z", "-S", ".kz", "a"}, .before = {file("a", TEXT)},
         .after = {same("a", TEXT), packedAs("a.kz", TEXT)}},
        {.name = "--suffix= restores", .args = {"-d", "--suffix=.kz", "a.kz"}, .before = {packedFile("a.kz", TEXT)},
         .after = {packedAs("a.kz", TEXT), made("a", TEXT)}},

        // Names that cannot be derived, and existing outputs.
        // gzip 1.12 says so too, and exits 0; a file not done is a failure here.
        {.name = "a name with the suffix is not compressed again", .args = {"-z", "a{s}"},
         .before = {packedFile("a{s}", TEXT)}, .status = 1, .after = {packedAs("a{s}", TEXT)},
         .err = "kestro: a{s}: already has {s} suffix -- unchanged\n"},
        {.name = "... unless -f", .args = {"-zf", "a{s}"}, .before = {packedFile("a{s}", TEXT)},
         .after = {packedAs("a{s}", TEXT), {Expect::file, "a{s}{s}", Expect::packedOf, packed(TEXT), {}, true}},
         .peer = true},
        {.name = "a name without the suffix is not restored", .args = {"-d", "a"}, .before = {file("a", TEXT)},
         .status = 1, .after = {same("a", TEXT)}, .err = "kestro: a: unknown suffix -- ignored\n", .peer = true},
        {.name = "an existing output is not overwritten", .args = {"-z", "a"},
         .before = {file("a", TEXT), file("a{s}", OTHER)}, .status = 1,
         .after = {same("a", TEXT), same("a{s}", OTHER)}, .err = "kestro: a{s}: already exists; not overwritten\n",
         .peer = true},
        {.name = "... and --rm keeps the input then", .args = {"-z", "--rm", "a"},
         .before = {file("a", TEXT), file("a{s}", OTHER)}, .status = 1,
         .after = {same("a", TEXT), same("a{s}", OTHER)}, .err = "kestro: a{s}: already exists; not overwritten\n",
         .peer = true},
        {.name = "-f overwrites", .args = {"-zf", "a"}, .before = {file("a", TEXT), file("a{s}", OTHER)},
         .after = {same("a", TEXT), packedAs("a{s}", TEXT)}, .peer = true},
        {.name = "restoring onto an existing file", .args = {"-d", "a{s}"},
         .before = {packedFile("a{s}", TEXT), file("a", OTHER)}, .status = 1,
         .after = {packedAs("a{s}", TEXT), same("a", OTHER)}, .err = "kestro: a: already exists; not overwritten\n",
         .peer = true},

        // Symbolic links: refused as inputs unless -f; at the output, replaced
        // with -f, never written through.
        {.name = "a link as the input is refused", .args = {"-z", "link"},
         .before = {file("a", TEXT), symlink("link", "a")}, .status = 1,
         .after = {same("a", TEXT), linkAfter("link")}, .err = "kestro: link: is a symbolic link -- ignored\n",
         .peer = true},
        {.name = "... and followed with -f", .args = {"-zf", "link"},
         .before = {file("a", TEXT), symlink("link", "a")},
         .after = {same("a", TEXT), linkAfter("link"), packedAs("link{s}", TEXT)}, .peer = true},
        {.name = "--rm removes a link as a link", .args = {"-zf", "--rm", "link"},
         .before = {file("a", TEXT), symlink("link", "a")}, .after = {same("a", TEXT), packedAs("link{s}", TEXT)},
         .peer = true},
        {.name = "a link at the output is replaced with -f, its target untouched", .args = {"-zf", "a"},
         .before = {file("a", TEXT), file("target", OTHER), symlink("a{s}", "target")},
         .after = {same("a", TEXT), same("target", OTHER), packedAs("a{s}", TEXT)}, .peer = true},
        {.name = "a hard link at the output is replaced with -f, the other name untouched", .args = {"-zf", "a"},
         .before = {file("a", TEXT), file("other", OTHER), hardlink("a{s}", "other")},
         .after = {same("a", TEXT), same("other", OTHER), packedAs("a{s}", TEXT)}, .peer = true},
        {.name = "without -f a link at the output stays", .args = {"-z", "a"},
         .before = {file("a", TEXT), file("target", OTHER), symlink("a{s}", "target")}, .status = 1,
         .after = {same("a", TEXT), same("target", OTHER), linkAfter("a{s}")},
         .err = "kestro: a{s}: already exists; not overwritten\n", .peer = true},

        // Directories.
        {.name = "a directory without -r", .args = {"-z", "d"}, .before = {directory("d"), file("d/x", TEXT)},
         .status = 1, .after = {dirAfter("d"), same("d/x", TEXT)}, .err = "kestro: d: is a directory -- ignored\n",
         .peer = true},
        {.name = "-r", .args = {"-zr", "d"},
         .before = {directory("d"), file("d/x", TEXT), directory("d/sub"), file("d/sub/y", OTHER)},
         .after = {dirAfter("d"), same("d/x", TEXT), packedAs("d/x{s}", TEXT), dirAfter("d/sub"),
                   same("d/sub/y", OTHER), packedAs("d/sub/y{s}", OTHER)},
         .peer = true},
        {.name = "-r skips compressed files, and -d -r the rest, silently",
         .args = {"-dr", "d"},
         .before = {directory("d"), packedFile("d/x{s}", TEXT), file("d/notes", OTHER)},
         .after = {dirAfter("d"), packedAs("d/x{s}", TEXT), made("d/x", TEXT), same("d/notes", OTHER)}},
        {.name = "-r skips the tool's own temporaries",
         .args = {"-zr", "d"},
         .before = {directory("d"), file("d/.kestro.Ab12Cd", TEXT), file("d/x", OTHER)},
         .after = {dirAfter("d"), same("d/.kestro.Ab12Cd", TEXT), same("d/x", OTHER), packedAs("d/x{s}", OTHER)}},
        {.name = "-r never follows a link into a directory",
         .args = {"-zrf", "d"},
         .before = {directory("d"), directory("elsewhere"), file("elsewhere/x", TEXT), symlink("d/l", "../elsewhere")},
         .status = 1, .after = {dirAfter("d"), linkAfter("d/l"), dirAfter("elsewhere"), same("elsewhere/x", TEXT)},
         .err = "kestro: d/l: is a symbolic link to a directory -- ignored\n"},

        // Standard output, filters, -o.
        {.name = "-c writes to standard output, keeps everything", .args = {"-zc", "a"}, .before = {file("a", TEXT)},
         .after = {same("a", TEXT)}, .peer = true, .out = TEXT, .outPacked = true},
        {.name = "-c with several: one result after another", .args = {"-dc", "a{s}", "b{s}"},
         .before = {packedFile("a{s}", TEXT), packedFile("b{s}", OTHER)},
         .after = {packedAs("a{s}", TEXT), packedAs("b{s}", OTHER)}, .peer = true, .out = concat(TEXT, OTHER)},
        {.name = "a filter: standard input to standard output", .args = {"-z"}, .stdinData = TEXT, .out = TEXT,
         .outPacked = true},
        {.name = "- is standard input", .args = {"-d", "-"}, .stdinData = packed(TEXT), .out = TEXT},
        {.name = "-o names the output", .args = {"-z", "-o", "out.k", "a"}, .before = {file("a", TEXT)},
         .after = {same("a", TEXT), packedAs("out.k", TEXT)}},
        {.name = "-o /dev/null is written in place", .args = {"-d", "-o", "/dev/null", "a{s}"},
         .before = {packedFile("a{s}", TEXT)}, .after = {packedAs("a{s}", TEXT)}},
        {.name = "-o from standard input", .args = {"-z", "-o", "in.k"}, .stdinData = TEXT,
         .after = {{Expect::file, "in.k", Expect::packedOf, TEXT, {}, false}}},

        // Restoring is strict; joined files are restored one after the other.
        {.name = "joined files restore to both", .args = {"-d", "ab{s}"}, .before = {file("ab{s}", joined)},
         .after = {same("ab{s}", joined), made("ab", concat(TEXT, OTHER))}},
        {.name = "zeros after the last file are ignored", .args = {"-d", "a{s}"},
         .before = {file("a{s}", concat(packed(TEXT), Bytes(1000, 0)))},
         .after = {same("a{s}", concat(packed(TEXT), Bytes(1000, 0))), made("a", TEXT)}},
        {.name = "junk after the data: a failure, no output", .args = {"-d", "a{s}"},
         .before = {file("a{s}", concat(packed(TEXT), toBytes("junk")))}, .status = 1,
         .after = {same("a{s}", concat(packed(TEXT), toBytes("junk")))},
         .err = "kestro: a{s}: 4 bytes after the compressed data are not another kestro file (not kestro data)\n"},
        {.name = "a cut file: a failure, no output", .args = {"-d", "a{s}"},
         .before = {file("a{s}", cut)}, .status = 1,
         .after = {same("a{s}", cut)},
         .err = "kestro: a{s}: compressed data is truncated\n"},
        {.name = "... and --rm keeps its input", .args = {"-d", "--rm", "a{s}"},
         .before = {file("a{s}", cut)}, .status = 1,
         .after = {same("a{s}", cut)},
         .err = "kestro: a{s}: compressed data is truncated\n"},
        {.name = "a negative length", .args = {"-d", "a{s}"}, .before = {file("a{s}", hex("FF FF FF FF 00 00 00 00"))},
         .status = 1, .after = {same("a{s}", hex("FF FF FF FF 00 00 00 00"))},
         .err = "kestro: a{s}: negative length in its header\n"},
        {.name = "a length the file cannot hold", .args = {"-d", "notes{s}"}, .before = {file("notes{s}", toBytes("notes\n"))},
         .status = 1, .after = {same("notes{s}", toBytes("notes\n"))},
         .err = "kestro: notes{s}: far too short for the length in its header (not kestro data)\n"},
        {.name = "an empty compressed file", .args = {"-d", "e{s}"}, .before = {file("e{s}", empty)}, .status = 1,
         .after = {same("e{s}", empty)}, .err = "kestro: e{s}: shorter than its 4-byte header\n"},
        {.name = "from a pipe, joined and strict", .args = {"-d"}, .stdinData = concat(joined, toBytes("x")),
         .status = 1, .err = "kestro: standard input: the bytes after the compressed data, at "
                             + std::to_string(joined.size()) + ", are not another kestro file (not kestro data)\n",
         .out = concat(TEXT, OTHER)},

        // -t and -l.
        {.name = "-t checks each file", .args = {"-tv", "a{s}", "cut{s}"},
         .before = {packedFile("a{s}", TEXT), file("cut{s}", cut)},
         .status = 1, .after = {packedAs("a{s}", TEXT), same("cut{s}", cut)},
         .err = "kestro: a{s}: OK\nkestro: cut{s}: compressed data is truncated\n"},
        {.name = "-l lists from the headers", .args = {"-l", "a{s}", "ab{s}"},
         .before = {packedFile("a{s}", TEXT), file("ab{s}", joined)},
         .after = {packedAs("a{s}", TEXT), same("ab{s}", joined)},
         .out = toBytes("         compressed        uncompressed  ratio uncompressed_name\n"
                        "                 49                  57  14.0% a\n"
                        "                 90                  57 -57.9% ab\n"
                        "                139                 114 -21.9% (totals)\n")},
        {.name = "-l marks what is not kestro data", .args = {"-l", "notes{s}"},
         .before = {file("notes{s}", toBytes("notes\n"))}, .status = 1, .after = {same("notes{s}", toBytes("notes\n"))},
         .out = toBytes("         compressed        uncompressed  ratio uncompressed_name\n"
                        "                  6          1702129518 100.0% notes  (not kestro data: the header claims "
                        "more than the file can hold)\n")},

        // Splitting into parts, the stand-in for 2 GiB in CI.
        {.name = "parts of --part-size bytes, joined", .args = {"-z", "--part-size=20", "a"},
         .before = {file("a", TEXT)},
         .after = {same("a", TEXT),
                   made("a{s}", concat(concat(packed(Bytes(TEXT.begin(), TEXT.begin() + 20)),
                                              packed(Bytes(TEXT.begin() + 20, TEXT.begin() + 40))),
                                       packed(Bytes(TEXT.begin() + 40, TEXT.end()))))}},
        {.name = "parts from a pipe", .args = {"-z", "--part-size=20"}, .stdinData = TEXT,
         .out = concat(concat(packed(Bytes(TEXT.begin(), TEXT.begin() + 20)), packed(Bytes(TEXT.begin() + 20, TEXT.begin() + 40))),
                       packed(Bytes(TEXT.begin() + 40, TEXT.end())))},

        // Usage errors, status 2 (kestro's usage status in both forms).
        {.name = "an unknown option", .args = {"-z", "-x"}, .status = 2,
         .err = "kestro: invalid option -- 'x'\nTry 'kestro -h' for more information.\n"},
        {.name = "an unknown long option", .args = {"-z", "--frobnicate"}, .status = 2,
         .err = "kestro: unrecognized option '--frobnicate'\nTry 'kestro -h' for more information.\n"},
        {.name = "a missing argument", .args = {"-zS"}, .status = 2,
         .err = "kestro: option requires an argument -- 'S'\nTry 'kestro -h' for more information.\n"},
        {.name = "a bad thread count", .args = {"-z", "-T", "many"}, .status = 2,
         .err = "kestro: invalid number of threads 'many' (0 to 1024)\nTry 'kestro -h' for more information.\n"},
        {.name = "an empty suffix", .args = {"-z", "-S", ""}, .status = 2,
         .err = "kestro: invalid suffix ''\nTry 'kestro -h' for more information.\n"},
        {.name = "-o for two inputs", .args = {"-z", "-o", "out", "a", "b"}, .status = 2,
         .err = "kestro: -o names the output of one input, and 2 were given\nTry 'kestro -h' for more information.\n"},
        {.name = "-o and -c", .args = {"-zc", "-o", "out", "a"}, .status = 2,
         .err = "kestro: -o and -c both name the output\nTry 'kestro -h' for more information.\n"},
        {.name = "a part size of 0", .args = {"-z", "--part-size=0"}, .status = 2,
         .err = "kestro: invalid part size '0' (1 to 2147483647 bytes)\nTry 'kestro -h' for more information.\n"},
        {.name = "levels are accepted and change nothing", .args = {"-9", "--fast", "-1", "a"}, .before = {file("a", TEXT)},
         .after = {same("a", TEXT), packedAs("a{s}", TEXT)}, .peer = true},
    };
}

// Makes each row a test of its own, so one failing row does not stop the others and a single row
// can be run by a filter.
class Options : public testing::TestWithParam<Row> {};
TEST_P(Options, RunMatchesTheTable) { checkRow(GetParam()); }
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }
// The last argument derives the test's name from the row. googletest requires names to be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Table, Options, testing::ValuesIn(rows()), rowName<Row>);

}  // namespace

namespace {

using namespace kestro_test;

// A file of `size` bytes: TEXT's bytes, then a hole. Compressing it takes a
// while: long enough to act while it runs.
std::string bigFile(const TempDir& dir, const std::string& name, const off_t size) {
    // Extending the file with truncate fills it with zeros without writing them, so even 1 GiB is
    // made at once and takes little space where the file system supports holes. A failure aborts,
    // because ASSERT cannot be used in a function that returns a value.
    const std::string path = dir.path(name);
    writeFile(path, TEXT);
    if (::truncate(path.c_str(), size) != 0) std::abort();
    return path;
}

// The names alone, sorted, without reading any contents.
std::vector<std::string> namesIn(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& [name, f] : listing(root, false)) names.push_back(name);
    return names;
}

bool hasTemporary(const std::string& root) {
    // Looks at the last part of each path, so a temporary in a subdirectory is found too. A match
    // at position 0 means that the name starts with the prefix.
    for (const auto& name : namesIn(root))
        if (std::filesystem::path(name).filename().string().rfind(".kestro.", 0) == 0) return true;
    return false;
}

// The output never appears under its name half-written: a run killed with
// SIGKILL (or by the kernel's out-of-memory killer) leaves at most its
// temporary; SIGINT, SIGTERM and SIGHUP remove that too.
TEST(OptionsSignals, NoPartialOutputUnderTheFinalName) {
    // SIGKILL stands apart from the other three: a process cannot catch it, so it gets no chance
    // to clean up.
    for (const int sig : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        // 1 GiB, so that the run is still busy when the temporary is noticed and the signal
        // arrives.
        bigFile(dir, "big", off_t{1} << 30);
        RunOptions options;
        options.cwd = dir.root();
        // Signalled once the temporary exists.
        options.during = OnceOutputGrows{dir.root(), sig, {}, {}, ".kestro.", ""};
        const ProcessResult r = runKestro({"-z", "big"}, options);
        // The shell's way to report a death by signal: 130 for SIGINT, which is 2, and 137 for
        // SIGKILL, which is 9.
        EXPECT_EQ(r.status, 128 + sig);
        // readFile gives no value when the file does not exist, so even an empty big.k would fail
        // this check.
        EXPECT_FALSE(readFile(dir.path("big.k"))) << "a partial output under the final name";
        // After SIGKILL the temporary may stay, so its presence is not checked in that case.
        if (sig != SIGKILL) {
            EXPECT_FALSE(hasTemporary(dir.root())) << "the temporary was left";
        }
        EXPECT_EQ(fileSize(dir.path("big")), off_t{1} << 30) << "the input must never change";
    }
}

// On a terminal a long run draws a progress line, with the count of files
// for several, and a signal erases it before the run ends.
TEST(OptionsSignals, TheProgressLineIsDrawnAndErased) {
    TempDir dir;
    bigFile(dir, "big", off_t{1} << 30);
    // A small file is finished first, so the line has something to count while the big one is
    // still running.
    writeFile(dir.path("small"), TEXT);
    RunOptions options;
    options.cwd = dir.root();
    // The progress line belongs to a terminal, so standard error has to be one here.
    options.stderrTerminal = true;
    // Waits until the word appears on the terminal and then sends the signal, so the interruption
    // comes while a progress line is on display.
    options.onTerminal = OnceTerminalShows{"left", SIGINT};
    const ProcessResult r = runKestro({"-z", "small", "big"}, options);
    if (r.skipped) GTEST_SKIP() << r.skipped;
    EXPECT_EQ(r.status, 128 + SIGINT);
    // One of the two files is done at this point: small is finished and big is in progress.
    EXPECT_NE(r.err.find(" left  1/2"), std::string::npos) << "no progress line with the files' count: " << r.err;
    expectProgressErased(r.err);
    EXPECT_FALSE(readFile(dir.path("big.k")));
    // The signal must undo only the unfinished file; the output already in place has to be
    // complete.
    EXPECT_EQ(readFile(dir.path("small.k")), packed(TEXT)) << "the file done before the signal stays";
    EXPECT_FALSE(hasTemporary(dir.root()));
}

// A file that appears at the output's name while the run writes is not
// replaced without -f, whatever was checked at the start; with -f it is.
TEST(OptionsOutputs, AFileThatAppearsMeanwhileIsNotReplaced) {
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "-f" : "without -f");
        TempDir dir;
        // 64 MiB and not 1 GiB: long enough for the other file to appear in the middle, yet this
        // run has to reach its end.
        bigFile(dir, "big", off_t{64} << 20);
        RunOptions options;
        options.cwd = dir.root();
        // The signal is 0, so none is sent. Once a name with the temporary's prefix is seen, a
        // file is put at big.k, after the tool's first look at that name and before its output is
        // moved there.
        options.during = OnceOutputGrows{dir.root(), 0, {}, {}, ".kestro.", "big.k"};
        const ProcessResult r = runKestro({force ? "-zf" : "-z", "big"}, options);
        const std::optional<Bytes> out = readFile(dir.path("big.k"));
        // Stops here if big.k is missing, because the checks below read through the optional.
        ASSERT_TRUE(out);
        if (force) {
            EXPECT_EQ(r.status, 0) << r.err;
            // The other program's text is 23 bytes long, so more than 100 bytes cannot be that
            // file.
            EXPECT_EQ(out->size() > 100, true) << "-f replaces the other program's file";
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "kestro: big.k: already exists; not overwritten\n");
            // The file that appeared must survive unchanged, not merely exist.
            EXPECT_EQ(*out, toBytes("another program's file\n"));
        }
        // Holds in both cases: with -f the temporary has become the output, and without it the
        // refused output has to be removed.
        EXPECT_FALSE(hasTemporary(dir.root()));
    }
}

// Asked at a terminal, as gzip and zstd ask, when standard input and error
// are one.
TEST(OptionsOutputs, AnExistingOutputIsAskedAboutOnATerminal) {
    // One run for each answer, since the first one changes a.k.
    for (const auto& [answer, replaced] : {std::pair{std::string("y\n"), true}, {std::string("n\n"), false}}) {
        TempDir dir;
        writeFile(dir.path("a"), TEXT);
        writeFile(dir.path("a.k"), OTHER);
        RunOptions options;
        options.cwd = dir.root();
        // Both streams are terminals here, as the question is written to one and the answer read
        // from the other.
        options.stdinTerminal = true;
        options.stderrTerminal = true;
        // Types the answer once the question is visible; the 0 means that no signal is sent.
        options.onTerminal = OnceTerminalShows{"overwrite (y/N)? ", 0, answer};
        const ProcessResult r = runKestro({"-z", "a"}, options);
        if (r.skipped) GTEST_SKIP() << r.skipped;
        // Searched for and not compared whole, because a terminal may show more than the question,
        // such as an echo of the typed answer.
        EXPECT_NE(r.err.find("kestro: a.k already exists; overwrite (y/N)? "), std::string::npos) << r.err;
        EXPECT_EQ(r.status, replaced ? 0 : 1);
        // Refusing must leave the old bytes in place, and agreeing must replace them with the
        // complete compressed form.
        EXPECT_EQ(readFile(dir.path("a.k")), replaced ? packed(TEXT) : OTHER);
    }
}

// Compressed data is not written to a terminal, nor read from one, unless
// -f (as gzip's -f allows it).
TEST(OptionsOutputs, TerminalsAsFilters) {
    struct Case {
        std::vector<std::string> args;
        bool stdinTerminal, stdoutTerminal;
        int status;
        std::string err;
    };
    // The first two cases differ only in -f, which shows that the option itself lifts the refusal.
    const Case cases[] = {
        {{"-z"}, false, true, 1, "kestro: standard output: compressed data is not written to a terminal (use -f to force)\n"},
        {{"-zf"}, false, true, 0, ""},
        {{"-d"}, true, false, 1, "kestro: standard input: compressed data is not read from a terminal (use -f to force)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunOptions options;
        options.stdinTerminal = c.stdinTerminal;
        options.stdoutTerminal = c.stdoutTerminal;
        // Input is supplied only where standard input is not a terminal; the -d case must be
        // refused before it reads anything.
        if (!c.stdinTerminal) options.stdinData = TEXT;
        const ProcessResult r = runKestro(c.args, options);
        if (r.skipped) GTEST_SKIP() << r.skipped;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// A directory the user cannot write: the output cannot be made, the input
// stays. Root writes anywhere, so root runs the case as nobody.
TEST(OptionsOutputs, AReadOnlyDirectory) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.path("ro").c_str(), 0755), 0);
    writeFile(dir.path("ro/a"), TEXT);
    RunOptions options;
    options.cwd = dir.path("ro");
    // The call gives a reason when the case cannot run here and nullptr when it can, having
    // changed the options where the user has to change.
    if (const char* const why = runAsNobodyIfRoot(options, dir)) {
        GTEST_SKIP() << why;
    }
    if (options.runAs) {
        // The other user has to be able to read the input, or the run would fail for the wrong
        // reason.
        ASSERT_EQ(::chmod(dir.path("ro/a").c_str(), 0644), 0);
    }
    // Write permission goes only after the file is in place. It is given back right after the run
    // and before the skip below can return, so the directory is writable again on each way out.
    ASSERT_EQ(::chmod(dir.path("ro").c_str(), 0555), 0);
    const ProcessResult r = runKestro({"-z", "--rm", "a"}, options);
    ::chmod(dir.path("ro").c_str(), 0755);
    if (r.skipped) GTEST_SKIP() << r.skipped;
    EXPECT_EQ(r.status, 1);
    // The message names the output the user expects, a.k, and not a temporary.
    EXPECT_EQ(r.err, "kestro: a.k: Permission denied\n");
    // --rm must not remove the input when there is no output to replace it.
    EXPECT_EQ(namesIn(dir.path("ro")), std::vector<std::string>{"a"});
}

// A full disk: a small tmpfs, where this run may mount one (root, with
// mount rights); /dev/full cannot stand for a directory.
TEST(OptionsOutputs, AFullDiskLeavesNoOutputAndKeepsTheInput) {
    TempDir dir;
    const std::string small = dir.path("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    // The user is checked first, so an ordinary user does not attempt the mount. Once it is
    // mounted, nothing up to umount may return early, or the file system would stay mounted: use
    // no ASSERT in between.
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root and the right to mount): " << std::strerror(errno);
    // Uniform random bytes hardly compress, so the output would need about 200,000 bytes where
    // 65,536 are available.
    const Bytes data = uniform(200000, 5);
    writeFile(dir.path("a"), data);
    RunOptions options;
    options.cwd = dir.root();
    // The input lies outside the small file system and -o puts the output on it, so only writing
    // the output can run out of space.
    const ProcessResult r = runKestro({"-z", "--rm", "-o", "small/a.k", "a"}, options);
    // Read before umount, since the files on the small disk can no longer be seen afterwards.
    const std::vector<std::string> left = namesIn(small);
    ::umount(small.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestro: small/a.k: No space left on device\n");
    EXPECT_EQ(left, std::vector<std::string>{}) << "no output and no temporary on the full disk";
    EXPECT_EQ(readFile(dir.path("a")), data) << "--rm keeps the input when the output fails";
}

// Many files on threads: each one task, the messages in the operands'
// order, one file's failure no stop for the others; and with --rm a rerun
// after an interruption does only what is left.
TEST(OptionsMany, ThreadsAndOneFailureAmongMany) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.path("d").c_str(), 0755), 0);
    std::vector<Bytes> inputs;
    for (int i = 0; i < 24; ++i) {
        // Length and seed both depend on the index, so outputs swapped between two files would be
        // noticed.
        inputs.push_back(textLike(50000 + 1000u * static_cast<unsigned>(i), static_cast<unsigned>(i)));
        // Starting at 100 gives names of equal length, f100 to f123.
        writeFile(dir.path("d/f" + std::to_string(100 + i)), inputs.back());
    }
    // One that fails: its output's name is a directory.
    ASSERT_EQ(::mkdir(dir.path("d/f107.k").c_str(), 0755), 0);
    // With threads the files may finish in any order, which is why the expected messages are built
    // in the order of these arguments.
    std::vector<std::string> args = {"-z", "-v", "-T", "0"};
    for (int i = 0; i < 24; ++i) args.push_back("d/f" + std::to_string(100 + i));
    RunOptions options;
    options.cwd = dir.root();
    const ProcessResult r = runKestro(args, options);
    EXPECT_EQ(r.status, 1);
    std::string expected;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "d/f" + std::to_string(100 + i);
        // Index 7 is f107, whose output name was taken by a directory above.
        if (i == 7) {
            expected += "kestro: " + name + ".k: is a directory -- not overwritten\n";
            continue;
        }
        const Bytes k = packed(inputs[static_cast<std::size_t>(i)]);
        EXPECT_EQ(readFile(dir.path(name + ".k")), k) << name;
        char ratio[16];
        // The width of five pads small values, so 14.04 becomes " 14.0%", the same form as in the
        // table's -v row.
        std::snprintf(ratio, sizeof ratio, "%5.1f%%", 100.0 * (1.0 - static_cast<double>(k.size()) /
                                                                     static_cast<double>(inputs[static_cast<std::size_t>(i)].size())));
        expected += name + ":\t" + ratio + " (" + std::to_string(inputs[static_cast<std::size_t>(i)].size()) + " => " +
                    std::to_string(k.size()) + " bytes) -- created " + name + ".k\n";
    }
    // The whole text is compared, so the failed file's message must also stand in its place
    // between its neighbours.
    EXPECT_EQ(r.err, expected) << "one line a file, in the operands' order";

    // --rm, and a rerun: what was done carries the suffix and is skipped.
    TempDir tree;
    ASSERT_EQ(::mkdir(tree.path("d").c_str(), 0755), 0);
    for (int i = 0; i < 6; ++i) writeFile(tree.path("d/f" + std::to_string(i)), inputs[static_cast<std::size_t>(i)]);
    writeFile(tree.path("d/f0.k"), packed(inputs[0]));  // done before an interruption
    // Together with f0.k this is the state --rm leaves after finishing f0: the output is there and
    // the input is gone.
    ASSERT_EQ(::unlink(tree.path("d/f0").c_str()), 0);
    RunOptions again;
    again.cwd = tree.root();
    // f0.k is met during the walk and passed over, and that must not count as a failure: the
    // status has to be 0.
    const ProcessResult rerun = runKestro({"-z", "-r", "-T0", "--rm", "d"}, again);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    std::vector<std::string> all;
    for (int i = 0; i < 6; ++i) all.push_back("d/f" + std::to_string(i) + ".k");
    // The listing contains the directory itself, and "d" sorts before "d/f0.k".
    all.insert(all.begin(), "d");
    EXPECT_EQ(namesIn(tree.root()), all);
    // Restoring the tree also shows that f0.k was not compressed a second time, since f0 must come
    // back with its original bytes.
    const ProcessResult back = runKestro({"-d", "-r", "-T0", "--rm", "d"}, again);
    EXPECT_EQ(back.status, 0) << back.err;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(readFile(tree.path("d/f" + std::to_string(i))), inputs[static_cast<std::size_t>(i)]);
}

// tar runs the tool as -I's program: "kestro -z" compresses, and tar adds
// -d to extract.
TEST(OptionsTar, BothWays) {
    // The shell's command -v succeeds only if tar is found, so a nonzero result means that there
    // is nothing to test with.
    if (::system("command -v tar >/dev/null 2>&1") != 0) GTEST_SKIP() << "tar is not installed";
    if (underEmulator()) GTEST_SKIP() << "tar starts the tool itself, not through the build's emulator";
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.path("tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.path("tree/sub").c_str(), 0755), 0);
    writeFile(dir.path("tree/a"), TEXT);
    writeFile(dir.path("tree/sub/b"), textLike(300000, 3));
    const std::string kestro = KESTRO_BINARY;
    // Each system call starts a new shell, so the change of directory has to stand in front of
    // every command.
    const std::string at = "cd '" + dir.root() + "' && ";
    // tar starts the tool as a filter between pipes, so this also covers -z without any file name.
    ASSERT_EQ(::system((at + "tar -I '" + kestro + " -z' -cf tree.tar.k tree").c_str()), 0);
    // Here tar runs "kestro -z -d", which works because the last of the two options counts, as a
    // row of the table checks.
    ASSERT_EQ(::system((at + "mkdir out && cd out && tar -I '" + kestro + " -z' -xf ../tree.tar.k").c_str()), 0);
    EXPECT_EQ(readFile(dir.path("out/tree/a")), TEXT);
    // The same size and seed give the same bytes again, so the input need not be kept. The next
    // command restores the archive with -dc and compares it with an uncompressed tar of the same
    // tree.
    EXPECT_EQ(readFile(dir.path("out/tree/sub/b")), textLike(300000, 3));
    // The archive is a kestro file (or several joined), restored by -d.
    ASSERT_EQ(::system((at + "tar -cf plain.tar tree && " + kestro + " -dc tree.tar.k | cmp -s - plain.tar").c_str()), 0);
}

// unkestro is kestro -d and kestrocat kestro -dc, by the program's name.
TEST(OptionsNames, UnkestroAndKestrocat) {
    if (underEmulator()) GTEST_SKIP() << "the names are links to the native binary";
    TempDir dir;
    for (const char* name : {"unkestro", "kestrocat"})
        ASSERT_EQ(::symlink(KESTRO_BINARY, dir.path(name).c_str()), 0);
    writeFile(dir.path("a.k"), packed(TEXT));
    RunOptions options;
    options.cwd = dir.root();
    // The third argument is the program to start, here the link, so the tool sees the link's name
    // as its own. This run comes first because it leaves a.k in place and makes no file a, and the
    // next run depends on both.
    const ProcessResult cat = runKestro({"a.k"}, options, dir.path("kestrocat").c_str());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(toBytes(cat.out), TEXT);
    const ProcessResult un = runKestro({"a.k"}, options, dir.path("unkestro").c_str());
    EXPECT_EQ(un.status, 0) << un.err;
    EXPECT_EQ(readFile(dir.path("a")), TEXT);
}

// -h and -V are this form's; the other form's --help and --version, alone,
// keep their texts.
TEST(OptionsNames, HelpAndVersion) {
    const ProcessResult help = runKestro({"-h"}, {});
    EXPECT_EQ(help.status, 0);
    // A match at position 0 means that the text starts with this line; what follows may change
    // without breaking the test.
    EXPECT_EQ(help.out.rfind("Usage: kestro [OPTION]... [FILE]...\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("kestro has one level"), std::string::npos);
    const ProcessResult version = runKestro({"-V"}, {});
    // The version is written out here and in the next check, so both change with a release.
    EXPECT_EQ(version.out, "kestro 1.5.0\n");
    EXPECT_EQ(runKestro({"--version"}, {}).out, "kestro 1.5.0\n");
    EXPECT_EQ(runKestro({"--help"}, {}).out.rfind("\nFully adaptive", 0), 0u) << "the first form's banner";
}

}  // namespace
