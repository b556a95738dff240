// Fixtures and a process runner for the end-to-end tests: files are made
// inside the test, and the binary runs with its console captured.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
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

inline Bytes randomBytes(const std::size_t length, const unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(length);
    for (unsigned char& b : out) b = static_cast<unsigned char>(rng() & 0xFF);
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

struct RunOptions {
    std::optional<Bytes> stdinData;   // else standard input is /dev/null
    std::optional<uid_t> runAs;       // drop to this user before exec
    gid_t runAsGroup = 0;
    std::optional<rlim_t> fileSizeLimit;  // RLIMIT_FSIZE, with SIGXFSZ ignored so writes fail instead
};

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
    const char* skipped = nullptr;  // the environment could not give what the case needs
};

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

#ifndef KESTRO_BINARY
#error "KESTRO_BINARY must name the binary under test"
#endif

inline ProcessResult runKestro(const std::vector<std::string>& args, const RunOptions& options,
                               const char* binary = KESTRO_BINARY) {
    TempDir capture;
    const std::string outPath = capture.path("stdout");
    const std::string errPath = capture.path("stderr");
    int pipeFds[2] = {-1, -1};
    if (options.stdinData && ::pipe(pipeFds) != 0) std::abort();

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Opened here, and run through its descriptor after dropping to another
    // user: that user need not be able to reach the build tree, which may
    // sit in a private home.
    const int binaryFd = options.runAs ? ::open(binary, O_RDONLY | O_CLOEXEC) : -1;
    if (options.runAs && binaryFd < 0) std::abort();

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = options.stdinData ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (options.stdinData) ::close(pipeFds[1]);
        if (options.fileSizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        }
        if (options.runAs) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(options.runAsGroup) != 0 ||
                ::setuid(*options.runAs) != 0)
                ::_exit(124);
        }
        if (options.runAs)
            ::fexecve(binaryFd, argv.data(), environ);
        else
            ::execv(binary, argv.data());
        ::_exit(127);
    }
    if (binaryFd >= 0) ::close(binaryFd);
    if (options.stdinData) {
        // The read end stays open here until the data is in the pipe, so a
        // child that exits without reading cannot turn this write into SIGPIPE.
        // The fixtures are far smaller than a pipe's buffer.
        const Bytes& data = *options.stdinData;
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(pipeFds[1], data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(pipeFds[1]);
        ::close(pipeFds[0]);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ProcessResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (result.status == 124) result.skipped = "cannot switch to an unprivileged user here";
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

}  // namespace kestro_test
