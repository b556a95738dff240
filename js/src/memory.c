/* SPDX-License-Identifier: MIT */
/* The WebAssembly module's malloc and free: the library's stream objects and
 * the JavaScript layer's buffers, in the module's one linear memory.
 *
 * What the reader must know first:
 *
 *  * Blocks lie end to end from __heap_base to the end of memory. Each has
 *    a header word and a footer word holding its size in bytes (a multiple
 *    of 16, header and footer included) with bit 0 set while it is in use;
 *    so a freed block joins its free neighbours on both sides at once, and
 *    free memory never splinters into pieces too small for the next call.
 *  * Free blocks are found first fit, by walking the blocks: there are a
 *    handful at any time (the JavaScript layer frees what a call used as the
 *    call ends), so a walk is shorter than keeping lists would be.
 *  * Memory grows by whole pages, at the end, only when no free block is
 *    large enough: it grows with the largest buffer, not with the number of
 *    calls. It never shrinks (WebAssembly cannot give memory back).
 *  * No bytes are shipped for this beyond the code: dlmalloc, which libc
 *    would bring, is a quarter of the module.
 */
#include <stddef.h>
#include <stdint.h>

extern unsigned char __heap_base;

/* 16: the alignment malloc promises, and room for the header and footer. */
#define ALIGN 16u
#define PAGE 65536u

static unsigned char* heapStart;
static unsigned char* heapEnd;

static uint32_t* headerOf(unsigned char* block) { return (uint32_t*)(void*)block; }
static uint32_t sizeOf(unsigned char* block) { return *headerOf(block) & ~1u; }
static int inUse(unsigned char* block) { return (int)(*headerOf(block) & 1u); }

static void mark(unsigned char* block, uint32_t size, uint32_t used) {
    *headerOf(block) = size | used;
    *(uint32_t*)(void*)(block + size - 4) = size | used;
}

/* A free block that ends where `block` starts, joined to it: the start of
 * the two, and their size in *size. Its footer says whether there is one. */
static unsigned char* joinBefore(unsigned char* block, uint32_t* size) {
    if (block == heapStart) return block;
    const uint32_t before = *(uint32_t*)(void*)(block - 4);
    if (before & 1u) return block;
    *size += before;
    return block - before;
}

/* The heap's first block starts 12 bytes into an aligned line, so that the
 * memory it hands out (4 bytes after its header) is 16-aligned. */
static void begin(void) {
    uintptr_t start = ((uintptr_t)&__heap_base + ALIGN - 1) & ~(uintptr_t)(ALIGN - 1);
    heapStart = (unsigned char*)(start + ALIGN - 4);
    heapEnd = heapStart;
}

/* Grows memory so that the heap can end at least `want` bytes further;
 * the new space becomes one free block, joined to a free last block. */
static int grow(uint32_t want) {
    const uintptr_t limit = __builtin_wasm_memory_size(0) * (uintptr_t)PAGE;
    uintptr_t need = (uintptr_t)heapEnd + want + 4;
    if (need > limit) {
        const uintptr_t pages = (need - limit + PAGE - 1) / PAGE;
        if (__builtin_wasm_memory_grow(0, pages) == (size_t)-1) return 0;
    }
    const uintptr_t end = __builtin_wasm_memory_size(0) * (uintptr_t)PAGE - 4;
    uint32_t size = (uint32_t)((end - (uintptr_t)heapEnd) & ~(uintptr_t)(ALIGN - 1));
    unsigned char* block = joinBefore(heapEnd, &size);
    mark(block, size, 0);
    heapEnd = block + size;
    return 1;
}

void* malloc(size_t n) {
    if (!heapStart) begin();
    if (n > 0x7FFFFFF0u) return NULL;
    const uint32_t size = ((uint32_t)n + 8 + ALIGN - 1) & ~(ALIGN - 1);
    for (;;) {
        for (unsigned char* block = heapStart; block < heapEnd; block += sizeOf(block)) {
            const uint32_t have = sizeOf(block);
            if (inUse(block) || have < size) continue;
            if (have - size >= ALIGN) {
                mark(block + size, have - size, 0);
                mark(block, size, 1);
            } else {
                mark(block, have, 1);
            }
            return block + 4;
        }
        if (!grow(size)) return NULL;
    }
}

void free(void* p) {
    if (!p) return;
    unsigned char* block = (unsigned char*)p - 4;
    uint32_t size = sizeOf(block);
    unsigned char* next = block + size;
    if (next < heapEnd && !inUse(next)) size += sizeOf(next);
    block = joinBefore(block, &size);
    mark(block, size, 0);
}

/* The bytes a block holds for its user, as glibc's malloc_usable_size: the
 * JavaScript layer keeps an engine object between calls as a copy of these
 * bytes (the object holds no pointers), so that no memory of the module is
 * held between calls. */
size_t malloc_usable_size(void* p) { return p ? sizeOf((unsigned char*)p - 4) - 8 : 0; }

/* A failed check in the engine stops the call: in WebAssembly a trap, which
 * the JavaScript layer turns into a KestroError. The C library's own
 * report would bring formatted printing and three imports with it. */
void __assert_fail(const char* expression, const char* file, int line, const char* function) {
    (void)expression;
    (void)file;
    (void)line;
    (void)function;
    __builtin_trap();
}
