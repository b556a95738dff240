/* SPDX-License-Identifier: MIT */
/* Codes standard input to standard output with the stream functions:
 *
 *   stream_codec e < file > file.k
 *   stream_codec d < file.k > file
 *
 * Compressing needs the length first: standard input is spooled to a
 * temporary file, which also makes a pipe work.
 */
#include <kestro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#if defined(_WIN32)
/* Windows' tmpfile() makes its file in the root of the drive, which an
 * ordinary user may not write: a file of its own in the temporary folder,
 * created exclusively and deleted when it is closed. */
static FILE* spool_file(void) {
    int attempt;
    for (attempt = 0; attempt < 100; ++attempt) {
        char* name = _tempnam(NULL, "kestro");
        int fd = name ? _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, 0600) : -1;
        free(name);
        if (fd >= 0) return _fdopen(fd, "w+b");
    }
    return NULL;
}
#else
static FILE* spool_file(void) { return tmpfile(); }
#endif

static kestro_result compress(FILE* in, FILE* out) {
    char buffer[65536];
    size_t n = 0, got;
    kestro_result r;
    FILE* spool = spool_file();
    if (!spool) return KESTRO_E_WRITE;
    while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) {
        if (fwrite(buffer, 1, got, spool) != got) {
            fclose(spool);
            return KESTRO_E_WRITE;
        }
        n += got;
    }
    if (ferror(in)) {
        fclose(spool);
        return KESTRO_E_READ;
    }
    rewind(spool);
    r = kestro_compress_stream(spool, out, n);
    fclose(spool);
    return r;
}

int main(int argc, char** argv) {
    kestro_result r;
    size_t n = 0;
    if (argc != 2 || (strcmp(argv[1], "e") != 0 && strcmp(argv[1], "d") != 0)) {
        fprintf(stderr, "usage: stream_codec e|d < input > output\n");
        return 2;
    }
#if defined(_WIN32)
    /* Streams given to the library must be binary: in text mode Windows'
     * runtime would turn every LF written into CR LF, and stop reading at
     * the first byte 0x1A. */
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    r = argv[1][0] == 'e' ? compress(stdin, stdout) : kestro_decompress_stream(stdin, stdout, &n);
    if (r != KESTRO_OK) {
        fprintf(stderr, "stream_codec: %s\n", kestro_result_string(r));
        return 1;
    }
    return fclose(stdout) == 0 ? 0 : 1;
}
