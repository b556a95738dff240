/* SPDX-License-Identifier: MIT */
/* The library from plain C, through nothing but its public header, linked
 * against the shared library: a worked example both ways, the results, the
 * version. Exits 0 when every check holds. */
#include <kestro.h>
#include <stdio.h>
#include <string.h>

/* Runs one fixed 11-byte text through the compressor and back, then probes short buffers, cut
   input, result texts and the version. Each check adds to a shared failure count and carries on,
   so one run reports every mismatch, and the count decides the exit status at the end. */
static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "api_c_test: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* The array holds 12 bytes with its terminating NUL; the calls pass 11 to leave that out. */
    static const unsigned char hello[] = "hello world";
    static const unsigned char packed_hello[] = {0x0B, 0x00, 0x00, 0x00, 0x67, 0xF7, 0x33, 0x10, 0xF6,
                                                 0x87, 0x66, 0x05, 0xE6, 0xC1, 0x51, 0xB0, 0x00};
    unsigned char packed[64], restored[16];
    size_t written = 0, n = 0;
    kestro_result r;

    r = kestro_compress(packed, sizeof packed, hello, 11, &written);
    check(r == KESTRO_OK, "compress hello world");
    check(written == sizeof packed_hello && memcmp(packed, packed_hello, written) == 0, "the tool's bytes");
    /* The capacity is worked out before the call resets written: 17 - 1 = 16 goes in, and 0 must
       come back. */
    check(kestro_compress(packed, written - 1, hello, 11, &written) == KESTRO_E_DST_TOO_SMALL && written == 0,
          "one byte short");
    check(kestro_decompressed_size(packed_hello, sizeof packed_hello, &n) == KESTRO_OK && n == 11, "size");
    r = kestro_decompress(restored, sizeof restored, packed_hello, sizeof packed_hello, &written);
    check(r == KESTRO_OK && written == 11 && memcmp(restored, hello, 11) == 0, "decompress hello world");
    /* With 16 of the 17 bytes, all 11 output bytes must still be delivered, yet the result must be
       an error. */
    r = kestro_decompress(restored, sizeof restored, packed_hello, sizeof packed_hello - 1, &written);
    check(r == KESTRO_E_TRUNCATED && written == 11 && memcmp(restored, hello, 11) == 0, "truncated by one byte");
    check(kestro_decompress(restored, sizeof restored, packed_hello, 3, &written) == KESTRO_E_TOO_SHORT,
          "too short");
    check(kestro_compress_bound(11) == 41, "bound");
    check(strcmp(kestro_result_string(KESTRO_OK), kestro_result_string(KESTRO_E_WRITE)) != 0, "texts differ");
    {
        /* A value no function returns still has a text, its own. */
        const char* outside = kestro_result_string((kestro_result)99);
        int i;
        check(outside != NULL && outside[0] != '\0', "a text outside the enum");
        /* Walks the results by value, so it relies on the enum running without gaps between these
           two names. */
        for (i = KESTRO_OK; i <= KESTRO_E_NO_MEMORY; ++i)
            check(strcmp(outside, kestro_result_string((kestro_result)i)) != 0, "the outside text is its own");
    }
    /* Compares the linked library's number with the header's, so a mismatched pair fails here. */
    check(kestro_version_number() == KESTRO_VERSION_NUMBER, "version number");
    check(strcmp(kestro_version_string(), "1.5.0") == 0, "version string");
    if (failures == 0) printf("api_c_test: all checks hold\n");
    return failures == 0 ? 0 : 1;
}
