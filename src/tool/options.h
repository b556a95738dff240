// SPDX-License-Identifier: MIT
// The option form of the command line, beside `kestro e|d IN OUT`: the
// conventions gzip, xz and zstd share (options, many files, FILE to FILE.k,
// standard input to standard output as a filter), over the same files layer
// and engine. Its outputs are never half-written: each is a temporary in
// its own directory until it is complete (files.h).
#pragma once

// Whether the first argument starts the option form: an option of that form
// (it begins with '-', is not "-" alone, and every letter of it, or its long
// name, is one of the form's). "--help" and "--version" alone belong to the
// other form, which keeps its texts for them.
bool startsOptionForm(const char* argument);

// The option form's run. decompress and toStdout are what the program's
// name sets before any option: unkestro is kestro -d, kestrocat kestro -dc.
// Returns the exit status: 0 every file done, 1 any failed, 2 usage.
int optionForm(int argc, char** argv, bool decompress, bool toStdout);

// The summary of the option form that the other form's --help ends with.
extern const char* const OPTION_FORM_SUMMARY;
