// SPDX-License-Identifier: MIT
// The option form on Windows: not in this build yet. Its arguments are
// recognised, so that they get a plain refusal (status 2) and not the other
// form's usage text; kestro e|d INPUT OUTPUT is complete here.
#include "../options.h"

#include <cstdio>
#include <cstring>

bool startsOptionForm(const char* const argument) {
    return argument[0] == '-' && argument[1] != '\0' && std::strcmp(argument, "--help") != 0 &&
           std::strcmp(argument, "--version") != 0;
}

int optionForm(int, char**, bool, bool) {
    std::fputs("kestro: the option form (kestro -z, -d, -c FILE...; unkestro; kestrocat) is not in this Windows "
               "build yet: use kestro e|d INPUT OUTPUT\n",
               stderr);
    return 2;
}

const char* const OPTION_FORM_SUMMARY = "";
