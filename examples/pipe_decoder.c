/* SPDX-License-Identifier: MIT */
/* Decodes kestro data arriving on standard input, which may be a pipe, a
 * socket or a non-blocking descriptor, with read() and write() and two fixed
 * buffers: the incremental decoder takes whatever each read() brings.
 *
 *   producer | pipe_decoder > file
 *
 * Whatever follows the compressed data on the input is left unread by the
 * decoder; this program reports how much there was.
 */
#include <errno.h>
#include <kestro.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

/* All of buf to fd, through short writes and interruptions. */
static int write_all(int fd, const unsigned char* buf, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            (void)poll(&p, 1, -1);
            continue;
        }
        if (n < 0) return -1;
        buf += n;
        size -= (size_t)n;
    }
    return 0;
}

int main(void) {
    unsigned char in[4096], out[16384];
    size_t have = 0, at = 0, produced, consumed, trailing = 0;
    int eof = 0;
    kestro_stream* s;
    kestro_result r = kestro_decoder_new(&s);
    if (r != KESTRO_OK) {
        fprintf(stderr, "pipe_decoder: %s\n", kestro_result_string(r));
        return 1;
    }
    /* A loop that tests its result where it is set: a read that must be
     * tried again (EINTR, or EAGAIN on a non-blocking descriptor whose
     * writer has not written yet) goes round again without coding. */
    for (;;) {
        if (at == have && !eof) {
            ssize_t n = read(STDIN_FILENO, in, sizeof in);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                struct pollfd p = {STDIN_FILENO, POLLIN, 0};
                (void)poll(&p, 1, -1);
                continue;
            }
            if (n < 0) {
                perror("pipe_decoder: read");
                kestro_stream_free(s);
                return 1;
            }
            have = (size_t)n;
            at = 0;
            eof = n == 0;
        }
        /* last: the input has ended, so what is here is all there is. */
        r = kestro_stream_code(s, out, sizeof out, &produced, in + at, have - at, &consumed, eof);
        at += consumed;
        if (write_all(STDOUT_FILENO, out, produced) != 0) {
            perror("pipe_decoder: write");
            kestro_stream_free(s);
            return 1;
        }
        if (r != KESTRO_MORE) break;
    }
    kestro_stream_free(s);
    if (r != KESTRO_OK) {
        fprintf(stderr, "pipe_decoder: %s\n", kestro_result_string(r));
        return 1;
    }
    /* The decoder stopped at the end of its data: the rest is not its own. */
    trailing = have - at;
    while (!eof) {
        ssize_t n = read(STDIN_FILENO, in, sizeof in);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        trailing += (size_t)n;
    }
    if (trailing) fprintf(stderr, "pipe_decoder: %zu bytes after the compressed data, left alone\n", trailing);
    return 0;
}
