// SPDX-License-Identifier: MIT
// Runs a fuzz target over saved inputs without libFuzzer, so ctest exercises
// the same code in every build. An argument is a file or a directory of
// files; a file ending in .hex holds the bytes as whitespace-separated hex.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> load(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (path.extension() != ".hex") return bytes;
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    std::vector<std::uint8_t> decoded;
    for (std::string word; text >> word;)
        decoded.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return decoded;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "replay: no inputs given\n");
        return 1;
    }
    for (const auto& file : files) {
        const std::vector<std::uint8_t> bytes = load(file);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
