/* SPDX-License-Identifier: MIT */
/* Compresses a file with the library into COMPRESSED and restores that into
 * RESTORED, as `kestro e` and `kestro d` would.
 *
 *   consumer INPUT COMPRESSED RESTORED
 */
#include <kestro.h>
#include <stdio.h>
#include <stdlib.h>

/* Returns 1 so that main can print the reason and return the exit status in one statement. */
static int fail(const char* what, kestro_result r) {
    fprintf(stderr, "consumer: %s: %s\n", what, kestro_result_string(r));
    return 1;
}

int main(int argc, char** argv) {
    FILE *in, *out;
    kestro_result r;
    long size;
    size_t n = 0;
    if (argc != 4) {
        fprintf(stderr, "usage: consumer INPUT COMPRESSED RESTORED\n");
        return 2;
    }
    /* Integer division drops the last four decimal digits, so a number such as 10500 leaves 1 to
       compare with the header's major version. */
    if (kestro_version_number() / 10000 != KESTRO_VERSION_MAJOR) {
        fprintf(stderr, "consumer: header %s, library %s\n", "1.x", kestro_version_string());
        return 1;
    }
    in = fopen(argv[1], "rb");
    out = fopen(argv[2], "wb");
    /* The || chain runs left to right: size is set once the seek to the end has worked, and the
       last seek goes back, or compression would start at the end of the input. */
    if (!in || !out || fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) < 0 || fseek(in, 0, SEEK_SET) != 0) {
        perror("consumer");
        return 1;
    }
    r = kestro_compress_stream(in, out, (size_t)size);
    if (r != KESTRO_OK) return fail("compress", r);
    /* Buffered output may reach the disk only in fclose, so a failed close counts as a write
       error. */
    if (fclose(in) != 0 || fclose(out) != 0) return fail("close", KESTRO_E_WRITE);

    in = fopen(argv[2], "rb");
    out = fopen(argv[3], "wb");
    if (!in || !out) {
        perror("consumer");
        return 1;
    }
    r = kestro_decompress_stream(in, out, &n);
    if (r != KESTRO_OK) return fail("decompress", r);
    if (fclose(in) != 0 || fclose(out) != 0) return fail("close", KESTRO_E_WRITE);
    printf("consumer: %ld bytes, restored %zu (kestro %s)\n", size, n, kestro_version_string());
    return 0;
}
