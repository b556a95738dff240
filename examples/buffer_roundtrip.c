/* SPDX-License-Identifier: MIT */
/* Compresses a file into a buffer and restores it from there, with the
 * buffer functions; optionally writes the compressed bytes, which are
 * exactly what `kestro e` writes for the same file.
 *
 *   buffer_roundtrip FILE [COMPRESSED]
 */
#include <kestro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole file in one allocation that grows as it fills; NULL on error. */
static unsigned char* read_all(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    size_t used = 0, capacity = 0;
    int ok = f != NULL;
    while (ok) {
        if (used == capacity) {
            const size_t grown_capacity = capacity ? 2 * capacity : 65536;
            unsigned char* grown = realloc(data, grown_capacity);
            if (!grown) {
                ok = 0;
                break;
            }
            data = grown;
            capacity = grown_capacity;
        }
        used += fread(data + used, 1, capacity - used, f);
        if (used < capacity) {
            ok = !ferror(f);
            break;
        }
    }
    if (f) fclose(f);
    if (!ok) {
        free(data);
        return NULL;
    }
    *size = used;
    return data;
}

int main(int argc, char** argv) {
    size_t size = 0, bound, packed_size, length, restored_size;
    unsigned char *data, *packed, *restored;
    kestro_result r;
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: buffer_roundtrip FILE [COMPRESSED]\n");
        return 2;
    }
    if (kestro_version_number() / 10000 != KESTRO_VERSION_MAJOR) {
        fprintf(stderr, "kestro.h is %d.x, the library %s\n", KESTRO_VERSION_MAJOR, kestro_version_string());
        return 1;
    }
    data = read_all(argv[1], &size);
    if (!data) {
        /* errno is ENOMEM when the file did not fit. */
        perror(argv[1]);
        return 1;
    }

    /* A destination of the bound's size never makes compressing fail. */
    bound = kestro_compress_bound(size);
    if (bound == 0) {
        fprintf(stderr, "compress: %s\n", kestro_result_string(KESTRO_E_SRC_TOO_LARGE));
        return 1;
    }
    packed = malloc(bound);
    if (!packed) {
        fprintf(stderr, "buffer_roundtrip: no memory for %zu bytes\n", bound);
        return 1;
    }
    r = kestro_compress(packed, bound, data, size, &packed_size);
    if (r != KESTRO_OK) {
        fprintf(stderr, "compress: %s\n", kestro_result_string(r));
        return 1;
    }

    /* The header says how much to allocate; a real program checks it
     * against a limit of its own first. */
    r = kestro_decompressed_size(packed, packed_size, &length);
    if (r != KESTRO_OK) {
        fprintf(stderr, "size: %s\n", kestro_result_string(r));
        return 1;
    }
    restored = malloc(length ? length : 1);
    if (!restored) {
        fprintf(stderr, "buffer_roundtrip: no memory for %zu bytes\n", length);
        return 1;
    }
    r = kestro_decompress(restored, length, packed, packed_size, &restored_size);
    if (r != KESTRO_OK) {
        fprintf(stderr, "decompress: %s\n", kestro_result_string(r));
        return 1;
    }
    if (restored_size != size || memcmp(restored, data, size) != 0) {
        fprintf(stderr, "the round trip differs\n");
        return 1;
    }
    if (argc == 3) {
        FILE* out = fopen(argv[2], "wb");
        if (!out || fwrite(packed, 1, packed_size, out) != packed_size || fclose(out) != 0) {
            perror(argv[2]);
            return 1;
        }
    }
    printf("%zu bytes -> %zu bytes -> %zu bytes, identical (kestro %s)\n", size, packed_size, restored_size,
           kestro_version_string());
    free(restored);
    free(packed);
    free(data);
    return 0;
}
