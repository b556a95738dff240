// The tool's console texts and exit statuses. Every message goes to standard
// output; the texts are part of what scripts and users see, so they change
// only on purpose.
#pragma once

constexpr const char* BANNER = "\nFully adaptive arithmetic coder based on zero model (version 1.2)\n";
constexpr const char* CREDITS_1 = "\nkestro codes each byte with one adaptive order-0 frequency model";
constexpr const char* CREDITS_2 = "\ndriving a carry-less 32-bit range coder, and restores it exactly.\n";
constexpr const char* USAGE =
    "\nUsage: kestro e <input_file> <compressed_file>\n"
    "       kestro d <compressed_file> <output_file>\n\n";

constexpr const char* ERR_OPEN = "\nError: can't open file.\n\n";
constexpr const char* ERR_SAME_FILE = "\nError: input and output are the same file.\n\n";
constexpr const char* ERR_NOT_REGULAR = "\nError: input is not a regular file.\n\n";
constexpr const char* ERR_SIZE = "\nError: can't determine the size of the input file.\n\n";
constexpr const char* ERR_TOO_LARGE =
    "\nError: input file is too large (the limit is 2147483647 bytes).\n\n";
constexpr const char* ERR_READ = "\nError: can't read the input file.\n\n";
constexpr const char* ERR_INPUT_ENDED = "\nError: input file ended before its expected size.\n\n";
constexpr const char* ERR_INPUT_LONGER = "\nError: input file is longer than its expected size.\n\n";
constexpr const char* ERR_OUTPUT_IS_STDOUT = "\nError: output file is the same as standard output.\n\n";
constexpr const char* ERR_WRITE = "\nError: can't write the output file.\n\n";
constexpr const char* ERR_TOO_SHORT = "\nError: compressed file is too short.\n\n";
constexpr const char* ERR_BAD_HEADER = "\nError: compressed file has a damaged header.\n\n";
constexpr const char* WARN_TRUNCATED =
    "\nWarning: compressed data is truncated; the output may be damaged.\n\n";

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_ = 1;
constexpr int EXIT_USAGE = 2;
