// SPDX-License-Identifier: MIT
// The entry on Windows: the arguments arrive in UTF-16 (wmain), so that a
// name outside the ANSI code page arrives whole; the tool gets them in
// UTF-8, which the file layer turns back into UTF-16 for Windows' calls.
// The standard streams stay in text mode for the messages; the data is
// read and written through binary duplicates of their descriptors.
#include <cwchar>
#include <cstring>
#include <string>
#include <vector>

#include "../system.h"
#include "wide.h"

int wmain(int argc, wchar_t** wargv) {
    static std::vector<std::string> arguments;
    static std::vector<char*> argv;
    for (int i = 0; i < argc; ++i) arguments.push_back(narrowed(wargv[i]));
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Names on the console in full, where the console is the reader.
    SetConsoleOutputCP(CP_UTF8);
    return toolMain(argc, argv.data());
}

// Without its directory (either slash) and ".exe" (in any case).
const char* programName(const char* const argv0) {
    const char* base = argv0;
    for (const char* p = argv0; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    static std::string name;
    name = base;
    if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
    return name.c_str();
}
