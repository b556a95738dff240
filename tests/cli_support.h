// SPDX-License-Identifier: MIT
// Fixtures and a process runner for the end-to-end tests: files are made
// inside the test, and the binary runs with its console captured.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "generated.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestro_test {

using Bytes = std::vector<unsigned char>;

inline Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    for (std::string byte; in >> byte;) out.push_back(static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline Bytes repeat(const unsigned char value, const std::size_t count) { return Bytes(count, value); }

// 0, 1, ..., 255, 0, 1, ... to the given length.
inline Bytes ascending(const std::size_t length) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(i & 0xFF);
    return out;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << "cannot write fixture " << path;
}

// nullopt when there is no regular file at the path.
inline std::optional<Bytes> readFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

// What happens while the child runs, once the output file has some data:
// the run is then well under way, with most of its input still ahead.
struct OnceOutputGrows {
    std::string path;              // the file to watch
    int signal = 0;                // send this signal to the child, or
    std::string appendTo;          // append data to this file (the input)
    std::optional<mode_t> mode;    // wait, beyond some data, for these permission bits (its final ones)
    std::string createInDir;       // once a file of this name's prefix appears in path (a directory), create
    std::string created;           //   this file there (path/created), as another program would, or send signal
};

// What happens once standard error, a terminal, has shown some text: the
// progress line is then on the screen.
struct OnceTerminalShows {
    std::string text;
    int signal = 0;
    std::string reply;  // typed at the terminal instead, when not empty
};

struct RunOptions {
    std::optional<Bytes> stdinData;    // else standard input is /dev/null
    std::optional<std::string> stdinFrom;  // standard input is this file (as a shell's <)
    bool stdinTerminal = false;        // standard input is a terminal (a pty)
    bool stdoutTerminal = false;       // standard output is a terminal (a pty)
    std::vector<std::pair<std::string, std::string>> environment;  // set in the child
    std::optional<std::string> stdoutTo;  // standard output goes to this file (as a shell's >), not captured
    bool stdoutPipe = false;           // standard output is a pipe that the test drains
    bool stdoutClosedPipe = false;     // standard output is a pipe whose reader has gone
    bool stderrTerminal = false;       // standard error is a terminal (a pty), read into `err`
    std::optional<OnceTerminalShows> onTerminal;
    std::optional<uid_t> runAs;        // drop to this user before exec
    gid_t runAsGroup = 0;
    std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE; SIGXFSZ stays at its default
    std::optional<std::string> fifo;      // a FIFO that a writer opens only after the child started,
    Bytes fifoData;                       // writes this into and closes
    std::optional<OnceOutputGrows> during;
    bool stderrToStdout = false;       // standard error is standard output's open file (2>&1)
    bool stdinClosed = false;          // the child starts with descriptor 0 closed (<&-)
    bool stdoutClosed = false;         // ... with descriptor 1 closed (>&-)
    bool holdStdinOpen = false;        // stdinData's pipe stays open, after the data, until the child ends
    bool terminalArgument = false;     // a pseudo-terminal is opened, and "{tty}" in the arguments names it
    std::optional<mode_t> umask;       // the child's umask, where the case depends on it
    std::optional<std::string> cwd;    // the child's working directory
    bool native = false;               // run the binary itself, never through the build's emulator (a peer tool)
};

// Root reads and writes anywhere: a case about a refusal runs as nobody
// there, the test's directory opened to it. The reason it cannot, or null.
inline const char* runAsNobodyIfRoot(RunOptions& options, const TempDir& dir) {
    if (::geteuid() != 0) return nullptr;
    const passwd* const nobody = ::getpwnam("nobody");
    if (!nobody) return "running as root and there is no user 'nobody'";
    options.runAs = nobody->pw_uid;
    options.runAsGroup = nobody->pw_gid;
    EXPECT_EQ(::chmod(dir.root().c_str(), 0755), 0);
    return nullptr;
}

struct ProcessResult {
    int status = -1;  // the exit status, or 128 + the signal that ended the child
    std::string out;
    std::string err;
    const char* skipped = nullptr;  // the environment could not give what the case needs
    std::string terminal;           // the pseudo-terminal's path, when one was opened
};

// A table row's name as a test's: letters and digits kept, the rest '_'.
template <typename Row>
std::string rowName(const testing::TestParamInfo<Row>& row) {
    std::string id;
    for (const char ch : row.param.name) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return id;
}

// A run's standard error, a terminal, ends with the progress line erased:
// the width the tool draws it in, blanked between two carriage returns.
inline void expectProgressErased(const std::string& err) {
    const std::string erase = "\r" + std::string(48, ' ') + "\r";
    ASSERT_GE(err.size(), erase.size());
    EXPECT_EQ(err.substr(err.size() - erase.size()), erase) << "the line was left: " << err;
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline off_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

#ifndef KESTRO_BINARY
#error "KESTRO_BINARY must name the binary under test"
#endif
#ifndef KESTRO_EMULATOR
#define KESTRO_EMULATOR ""
#endif

// The words that start a binary of the build: none natively; a cross build's
// emulator (qemu-user and its options, joined by '|') otherwise.
inline std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = KESTRO_EMULATOR;; ++p) {
        if (*p == '|' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return words;
}

inline bool underEmulator() { return !emulatorWords().empty(); }

// A run that has not ended by then is stuck: it is killed and fails its case.
constexpr auto RUN_TIMEOUT = std::chrono::seconds(120);

inline ProcessResult runKestro(const std::vector<std::string>& args, const RunOptions& options,
                               const char* binary = KESTRO_BINARY) {
    TempDir capture;
    const std::string outPath = options.stdoutTo ? *options.stdoutTo : capture.path("stdout");
    const std::string errPath = capture.path("stderr");
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (options.stdinData && ::pipe(inPipe) != 0) std::abort();
    if ((options.stdoutPipe || options.stdoutClosedPipe) && ::pipe(outPipe) != 0) std::abort();
    if (options.stdoutClosedPipe) {
        ::close(outPipe[0]);
        outPipe[0] = -1;
    }
    int terminal = -1;
    std::string terminalName;
    if (options.stderrTerminal || options.stdinTerminal || options.stdoutTerminal || options.terminalArgument) {
        // A chroot or container without /dev/pts has no pseudo-terminal to
        // give: the case is skipped there, not the whole suite.
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        const char* name = terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0
                               ? ::ptsname(terminal)
                               : nullptr;
        const int probe = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
        if (probe < 0) {
            if (terminal >= 0) ::close(terminal);
            ProcessResult none;
            none.skipped = "no pseudo-terminal can be opened here (is /dev/pts mounted?)";
            return none;
        }
        ::close(probe);
        terminalName = name;
    }

    // Opened here, and run through its descriptor after dropping to another
    // user: that user need not be able to reach the build tree, which may
    // sit in a private home. An emulator opens it as /proc/self/fd/N, so
    // there the descriptor stays open across the exec.
    const std::vector<std::string> emulator = options.native ? std::vector<std::string>{} : emulatorWords();
    const int binaryFd = options.runAs ? ::open(binary, O_RDONLY | (emulator.empty() ? O_CLOEXEC : 0)) : -1;
    if (options.runAs && binaryFd < 0) std::abort();
    const std::string binaryPath = binaryFd >= 0 && !emulator.empty() ? "/proc/self/fd/" + std::to_string(binaryFd) : binary;

    std::vector<char*> argv;
    for (const std::string& w : emulator) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(binaryPath.c_str()));
    std::vector<std::string> words = args;
    for (std::string& w : words)
        if (w == "{tty}") w = terminalName;
    for (const std::string& a : words) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = options.stdinData        ? inPipe[0]
                       : options.stdinTerminal  ? ::open(terminalName.c_str(), O_RDWR | O_NOCTTY)
                       : options.stdinFrom      ? ::open(options.stdinFrom->c_str(), O_RDONLY)
                                                : ::open("/dev/null", O_RDONLY);
        const int out = options.stdoutPipe || options.stdoutClosedPipe ? outPipe[1]
                        : options.stdoutTerminal ? ::open(terminalName.c_str(), O_RDWR | O_NOCTTY)
                                                 : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = options.stderrTerminal ? ::open(terminalName.c_str(), O_RDWR | O_NOCTTY)
                                               : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(options.stderrToStdout ? out : err, 2);
        if (options.stdinData) ::close(inPipe[1]);
        if (options.stdoutPipe) ::close(outPipe[0]);
        if (terminal >= 0) ::close(terminal);
        if (options.stdinClosed) ::close(0);
        if (options.stdoutClosed) ::close(1);
        // Whatever the test itself inherited (a background job of a
        // non-interactive shell ignores SIGINT), the tool starts with the
        // defaults that a user's shell would give it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGPIPE}) ::signal(sig, SIG_DFL);
        for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
        if (options.umask) ::umask(*options.umask);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(123);
        if (options.fileSizeLimit) {
            const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        }
        if (options.runAs) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(options.runAsGroup) != 0 ||
                ::setuid(*options.runAs) != 0)
                ::_exit(124);
        }
        if (!emulator.empty())
            ::execvp(argv[0], argv.data());
        else if (options.runAs)
            ::fexecve(binaryFd, argv.data(), environ);
        else
            ::execv(binary, argv.data());
        ::_exit(127);
    }
    if (binaryFd >= 0) ::close(binaryFd);
    // Standard input is fed as the child takes it, in the loop below, while
    // its output is drained: a child that writes before it has read
    // everything must not wait for a test that waits for it. The read end
    // stays open here until the data is in, so a child that exits without
    // reading cannot turn a write into SIGPIPE.
    std::size_t fed = 0;
    if (options.stdinData) ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    const auto feed = [&] {
        const Bytes& data = *options.stdinData;
        while (fed < data.size()) {
            const ssize_t n = ::write(inPipe[1], data.data() + fed, data.size() - fed);
            if (n <= 0) return;
            fed += static_cast<std::size_t>(n);
        }
        if (options.holdStdinOpen) return;
        ::close(inPipe[1]);
        ::close(inPipe[0]);
        inPipe[1] = inPipe[0] = -1;
    };
    std::string piped;
    if (options.stdoutPipe) {
        ::close(outPipe[1]);
        ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    }
    if (options.stdoutClosedPipe) ::close(outPipe[1]);
    std::string shown;  // what the terminal received
    const auto readTerminal = [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
    };
    if (terminal >= 0) ::fcntl(terminal, F_SETFL, O_NONBLOCK);

    // Until the child ends: drain its piped output, feed the FIFO once it
    // has a reader, act once the output grows, and give up on a stuck run.
    const auto deadline = std::chrono::steady_clock::now() + RUN_TIMEOUT;
    bool fifoFed = !options.fifo;
    bool acted = !options.during;
    bool actedOnTerminal = !options.onTerminal;
    bool timedOut = false;
    int raw = 0;
    for (;;) {
        if (options.stdoutPipe) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(outPipe[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<std::size_t>(n));
        }
        if (terminal >= 0) readTerminal();
        if (inPipe[1] >= 0) feed();
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) break;
        if (!actedOnTerminal && shown.find(options.onTerminal->text) != std::string::npos) {
            if (options.onTerminal->reply.empty())
                ::kill(pid, options.onTerminal->signal);
            else if (::write(terminal, options.onTerminal->reply.data(), options.onTerminal->reply.size()) < 0)
                std::abort();
            actedOnTerminal = true;
        }
        if (!fifoFed) {
            // Succeeds only once the child holds the FIFO open for reading.
            const int fd = ::open(options.fifo->c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                if (::write(fd, options.fifoData.data(), options.fifoData.size()) !=
                    static_cast<ssize_t>(options.fifoData.size()))
                    std::abort();
                ::close(fd);
                fifoFed = true;
            }
        }
        if (!acted && !options.during->createInDir.empty()) {
            // A file of the prefix in the directory: the run's temporary.
            bool seen = false;
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(options.during->path, ignored))
                seen = seen || entry.path().filename().string().rfind(options.during->createInDir, 0) == 0;
            if (seen) {
                if (options.during->created.empty())
                    ::kill(pid, options.during->signal);
                else
                    std::ofstream(options.during->path + "/" + options.during->created) << "another program's file\n";
                acted = true;
            }
        }
        struct stat watched {};
        if (!acted && options.during->createInDir.empty() && fileSize(options.during->path) > 0 &&
            (!options.during->mode ||
             (::stat(options.during->path.c_str(), &watched) == 0 && (watched.st_mode & 07777) == *options.during->mode))) {
            if (options.during->signal != 0) ::kill(pid, options.during->signal);
            if (!options.during->appendTo.empty()) {
                std::ofstream f(options.during->appendTo, std::ios::binary | std::ios::app);
                f << "data written while the file was being compressed\n";
            }
            acted = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            timedOut = true;
        }
        ::usleep(1000);
    }
    if (inPipe[1] >= 0) {
        ::close(inPipe[1]);
        ::close(inPipe[0]);
    }
    ProcessResult result;
    result.terminal = terminalName;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (result.status == 124) result.skipped = "cannot switch to an unprivileged user here";
    if (timedOut) result.status = -1;
    if (options.stdoutPipe) {
        char buffer[4096];
        ::fcntl(outPipe[0], F_SETFL, 0);
        for (ssize_t n; (n = ::read(outPipe[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<std::size_t>(n));
        ::close(outPipe[0]);
        result.out = piped;
    } else {
        // A device there (/dev/full, /dev/null) keeps nothing to read back.
        struct stat st {};
        if (::stat(outPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) result.out = slurp(outPath);
    }
    if (terminal >= 0) {
        readTerminal();  // the rest; the end of the child's side reads as an error
        ::close(terminal);
    }
    result.err = options.stderrTerminal ? shown : slurp(errPath);
    return result;
}

}  // namespace kestro_test
