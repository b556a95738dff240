// SPDX-License-Identifier: MIT
// The tool's console texts and exit statuses. The console messages go to
// standard output; the texts are part of what scripts and users see, so they
// change only on purpose. Each failure also gets one line on standard error,
// "kestro: FILE: REASON", so that it survives a console sent to /dev/null
// and says which file it is about.
#pragma once

constexpr const char* BANNER = "\nFully adaptive arithmetic coder based on zero model (version 1.2)\n";
constexpr const char* CREDITS_1 = "\nkestro codes each byte with one adaptive order-0 frequency model";
constexpr const char* CREDITS_2 = "\ndriving a carry-less 32-bit range coder, and restores it exactly.\n";
constexpr const char* USAGE =
    "\nUsage: kestro e <input_file> <compressed_file>\n"
    "       kestro d <compressed_file> <output_file>\n\n";
// What --help adds after the usage text.
constexpr const char* HELP =
    "A file named - is standard input (first) or standard output (second);\n"
    "with standard output as the output, these messages go to standard error.\n"
    "  tar c dir | kestro e - - | ssh host 'kestro d - - | tar x'\n\n";

// A failure's two texts: the console message, and the reason given on
// standard error. Where the system said why (systemReason), its words are
// the reason, and `reason` stands in only when it said nothing.
struct Message {
    const char* console;
    const char* reason;
    bool systemReason = false;
};

constexpr Message ERR_OPEN{"\nError: can't open file.\n\n", "can't open file", true};
constexpr Message ERR_SAME_FILE{"\nError: input and output are the same file.\n\n", "the same file as the input"};
constexpr Message ERR_NOT_REGULAR{"\nError: input is not a regular file.\n\n", "not a regular file"};
constexpr Message ERR_SIZE{"\nError: can't determine the size of the input file.\n\n", "can't determine its size", true};
constexpr Message ERR_TOO_LARGE{"\nError: input file is too large (the limit is 2147483647 bytes).\n\n",
                                "larger than 2147483647 bytes"};
constexpr Message ERR_READ{"\nError: can't read the input file.\n\n", "read failed", true};
constexpr Message ERR_INPUT_ENDED{"\nError: input file ended before its expected size.\n\n",
                                  "ended before its expected size"};
constexpr Message ERR_INPUT_LONGER{"\nError: input file is longer than its expected size.\n\n",
                                   "longer than its expected size"};
constexpr Message ERR_OUTPUT_IS_STDOUT{"\nError: output file is the same as standard output.\n\n",
                                       "the same file as standard output"};
constexpr Message ERR_OUTPUT_BUSY{"\nError: output file is being written by another run.\n\n",
                                  "locked by another run writing it"};
constexpr Message ERR_WRITE{"\nError: can't write the output file.\n\n", "write failed", true};
constexpr Message ERR_TOO_SHORT{"\nError: compressed file is too short.\n\n", "shorter than its 4-byte header"};
constexpr Message ERR_BAD_HEADER{"\nError: compressed file has a damaged header.\n\n", "negative length in its header"};
constexpr Message ERR_LENGTH_IMPOSSIBLE{"\nError: compressed file is far too short for the length in its header.\n\n",
                                        "far too short for the length in its header"};
constexpr Message WARN_TRUNCATED{"\nWarning: compressed data is truncated; the output may be damaged.\n\n",
                                 "compressed data is truncated; the output may be damaged"};
// The decoder takes exactly the bytes the encoder wrote, so a complete file
// is used up to its last byte: more means the input is not kestro data (any
// file's first four bytes read as some length) or several files joined, of
// which only the first was decoded. The line on standard error counts them
// (trailingReason).
constexpr Message WARN_TRAILING{"\nWarning: bytes after the compressed data were not used "
                                "(not kestro data, or files joined).\n\n",
                                nullptr};

constexpr Message ERR_TERMINAL_OUT{"\nError: compressed data is not written to a terminal.\n\n", "is a terminal"};
constexpr Message ERR_TERMINAL_IN{"\nError: compressed data is not read from a terminal.\n\n", "is a terminal"};
// Standard input of unknown length is held in a temporary file before it is
// coded into a pipe, whose header must come first; the line on standard
// error says where and how much (spoolReason).
constexpr Message ERR_SPOOL{"\nError: can't hold standard input in a temporary file.\n\n", nullptr, true};

// The names on standard error for "-".
constexpr const char* STANDARD_INPUT = "standard input";

// The usage error's one line on standard error: a script that sends the
// console to /dev/null still sees why it got status 2.
constexpr const char* USAGE_LINE = "kestro: usage: kestro e|d INPUT OUTPUT (kestro --help)\n";
// The name on standard error for the console itself, when --help or
// --version, whose text is the product, cannot write it.
constexpr const char* STANDARD_OUTPUT = "standard output";

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_ = 1;
constexpr int EXIT_USAGE = 2;
