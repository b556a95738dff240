/* SPDX-License-Identifier: MIT */
/* Compresses standard input, of a length nobody knows in advance (a pipe, a
 * log still being written), into a file, in one pass: the incremental
 * encoder writes four zero bytes where the header goes, and once the input
 * has ended the real header is written over them.
 *
 *   producer | stdin_compressor file.k
 *
 * The file is exactly what `kestro e` writes for the same bytes.
 */
#include <errno.h>
#include <fcntl.h>
#include <kestro.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
/* Windows opens a descriptor in text mode unless told otherwise: every LF
 * written would become CR LF, and a read would stop at the first 0x1A. */
#include <io.h>
#define BINARY O_BINARY
#else
#define BINARY 0
#endif

int main(int argc, char** argv) {
    unsigned char in[65536], out[65536], header[4];
    size_t have = 0, at = 0, produced, consumed;
    int last = 0, created = 1, fd;
    struct stat st;
    FILE* file;
    kestro_stream* s;
    kestro_result r;
    if (argc != 2) {
        fprintf(stderr, "usage: stdin_compressor FILE < input\n");
        return 2;
    }
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    /* Whether this run creates the file decides whether a failure may
     * remove it: never a file that was there before, a FIFO or a device
     * (/dev/stdout is a link that only root could remove). */
    fd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | BINARY, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = 0;
        fd = open(argv[1], O_WRONLY | O_TRUNC | BINARY);
    }
    file = fd >= 0 ? fdopen(fd, "wb") : NULL;
    if (!file) {
        perror(argv[1]);
        if (fd >= 0) close(fd);
        return 1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) created = 0;
    r = kestro_encoder_new(&s, KESTRO_SIZE_UNKNOWN);
    if (r != KESTRO_OK) {
        fprintf(stderr, "stdin_compressor: %s\n", kestro_result_string(r));
        fclose(file);
        return 1;
    }
    do {
        if (at == have && !last) {
            have = fread(in, 1, sizeof in, stdin);
            at = 0;
            if (have < sizeof in) {
                if (ferror(stdin)) {
                    perror("stdin_compressor: read");
                    r = KESTRO_E_READ;
                    break;
                }
                last = feof(stdin) != 0;
            }
        }
        r = kestro_stream_code(s, out, sizeof out, &produced, in + at, have - at, &consumed, last);
        at += consumed;
        if (fwrite(out, 1, produced, file) != produced) {
            perror(argv[1]);
            r = KESTRO_E_WRITE;
        }
    } while (r == KESTRO_MORE);
    /* The length is known now: the real header goes over the four zeros. */
    if (r == KESTRO_OK && kestro_encoder_header(s, header) == KESTRO_OK &&
        (fseek(file, 0, SEEK_SET) != 0 || fwrite(header, 1, 4, file) != 4)) {
        perror(argv[1]);
        r = KESTRO_E_WRITE;
    }
    kestro_stream_free(s);
    if (fclose(file) != 0 && r == KESTRO_OK) {
        perror(argv[1]);
        r = KESTRO_E_WRITE;
    }
    if (r != KESTRO_OK) {
        fprintf(stderr, "stdin_compressor: %s\n", kestro_result_string(r));
        if (created) remove(argv[1]);
        return 1;
    }
    return 0;
}
