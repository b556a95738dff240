/* SPDX-License-Identifier: MIT */
/* kestro._kestro: the C extension under the kestro package. It calls the
 * library's public C API (kestro.h) and nothing else, takes any object with
 * the buffer protocol, C-contiguous, without copying it, returns bytes, and
 * lets go of the GIL while the engine runs on more than a few bytes.
 *
 * Built for the stable ABI of Python 3.11 (one wheel for 3.11 and later):
 * the buffer protocol joined it in 3.11, and nothing else here needs more. */
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <kestro.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Below this many bytes the engine is done sooner than the GIL changes
 * hands: releasing it would cost more than it lets other threads do. */
#define RELEASE_GIL_ABOVE 8192

typedef struct {
    PyObject* error;      /* kestro.KestroError */
    PyObject* truncated;  /* kestro.TruncatedError */
    PyObject* compressor_type;
    PyObject* decompressor_type;
} module_state;

static module_state* state_of(PyObject* module) { return (module_state*)PyModule_GetState(module); }

static const char* result_name(kestro_result r) {
    switch (r) {
        case KESTRO_OK: return "KESTRO_OK";
        case KESTRO_E_DST_TOO_SMALL: return "KESTRO_E_DST_TOO_SMALL";
        case KESTRO_E_SRC_TOO_LARGE: return "KESTRO_E_SRC_TOO_LARGE";
        case KESTRO_E_TOO_SHORT: return "KESTRO_E_TOO_SHORT";
        case KESTRO_E_BAD_HEADER: return "KESTRO_E_BAD_HEADER";
        case KESTRO_E_TRUNCATED: return "KESTRO_E_TRUNCATED";
        case KESTRO_E_READ: return "KESTRO_E_READ";
        case KESTRO_E_WRITE: return "KESTRO_E_WRITE";
        case KESTRO_E_MISUSE: return "KESTRO_E_MISUSE";
        case KESTRO_MORE: return "KESTRO_MORE";
        case KESTRO_E_NO_MEMORY: return "KESTRO_E_NO_MEMORY";
    }
    return "KESTRO_UNKNOWN";
}

/* Raises an exception of type with the message and `name` in .result:
 * every KestroError says which refusal it is. Returns NULL. */
static PyObject* raise_named(PyObject* type, PyObject* message, const char* name) {
    if (!message) return NULL;
    PyObject* exc = PyObject_CallFunctionObjArgs(type, message, NULL);
    Py_DECREF(message);
    if (!exc) return NULL;
    PyObject* value = PyUnicode_FromString(name);
    if (!value || PyObject_SetAttrString(exc, "result", value) < 0) {
        Py_XDECREF(value);
        Py_DECREF(exc);
        return NULL;
    }
    Py_DECREF(value);
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    return NULL;
}

/* Raises KestroError (TruncatedError for data that ended early) with the
 * library's text, and the result's name in .result. Returns NULL. */
static PyObject* raise_result(module_state* st, kestro_result r) {
    if (r == KESTRO_E_NO_MEMORY) return PyErr_NoMemory();
    PyObject* type = r == KESTRO_E_TRUNCATED ? st->truncated : st->error;
    return raise_named(type, PyUnicode_FromString(kestro_result_string(r)), result_name(r));
}

/* The module's own refusals, which are not the library's: their names in
 * .result, documented in the stubs. */
#define MAX_LENGTH_NAME "MAX_LENGTH"
#define TRAILING_DATA_NAME "TRAILING_DATA"

/* As the tool: a header may claim up to this many bytes more than complete
 * data of its size can hold and still decode as data cut short (with
 * allow_truncated); beyond it the data is not kestro data, and nothing is
 * allocated for it. */
#define LENGTH_SLACK ((size_t)1 << 20)

/* A read-only view of a C-contiguous buffer; non-contiguous ones are
 * refused with BufferError, as the standard modules refuse them. */
static int get_input(PyObject* obj, Py_buffer* view) {
    return PyObject_GetBuffer(obj, view, PyBUF_SIMPLE);
}

/* compress(data, /) -> bytes */
static PyObject* compress(PyObject* module, PyObject* data) {
    module_state* st = state_of(module);
    Py_buffer in;
    if (get_input(data, &in) < 0) return NULL;
    const size_t n = (size_t)in.len;
    const size_t bound = kestro_compress_bound(n);
    if (bound == 0) {
        PyBuffer_Release(&in);
        return raise_result(st, KESTRO_E_SRC_TOO_LARGE);
    }
    /* Into the bound, then once into a bytes object of the exact size: the
     * stable ABI has no way to shrink a bytes object, and the copy is a
     * small part of coding time. Untouched pages of the bound cost nothing. */
    unsigned char* out = (unsigned char*)malloc(bound);
    if (!out) {
        PyBuffer_Release(&in);
        return PyErr_NoMemory();
    }
    size_t written = 0;
    kestro_result r;
    if (n > RELEASE_GIL_ABOVE) {
        Py_BEGIN_ALLOW_THREADS
        r = kestro_compress(out, bound, in.buf, n, &written);
        Py_END_ALLOW_THREADS
    } else {
        r = kestro_compress(out, bound, in.buf, n, &written);
    }
    PyBuffer_Release(&in);
    PyObject* result = r == KESTRO_OK ? PyBytes_FromStringAndSize((const char*)out, (Py_ssize_t)written)
                                      : raise_result(st, r);
    free(out);
    return result;
}

/* Decodes src into dst (N bytes, which fit), GIL released for long runs;
 * *consumed is where the coded data ended. One call of the incremental
 * decoder with all of it: with room for every byte and the whole input it
 * runs the buffer functions' own loop, and unlike them it says where the
 * data ended. */
static kestro_result decode_into(void* dst, size_t n, const Py_buffer* src, size_t* consumed) {
    *consumed = 0;
    kestro_stream* stream = NULL;
    kestro_result r = kestro_decoder_new(&stream);
    if (r != KESTRO_OK) return r;
    size_t produced = 0;
    if (n > RELEASE_GIL_ABOVE) {
        Py_BEGIN_ALLOW_THREADS
        r = kestro_stream_code(stream, dst, n, &produced, src->buf, (size_t)src->len, consumed, 1);
        Py_END_ALLOW_THREADS
    } else {
        r = kestro_stream_code(stream, dst, n, &produced, src->buf, (size_t)src->len, consumed, 1);
    }
    kestro_stream_free(stream);
    /* The last piece with room for all N bytes always completes. */
    return r == KESTRO_MORE ? KESTRO_E_MISUSE : r;
}

/* Bytes after the coded data: the format has no magic number, so they are
 * the one sign of data that is not kestro data (any four bytes read as a
 * length), or of files joined. Raises KestroError, counting them as the
 * tool does, and returns NULL. */
static PyObject* raise_trailing(module_state* st, size_t count) {
    return raise_named(st->error,
                       PyUnicode_FromFormat("%zu %s after the compressed data %s not used (not kestro data, or "
                                            "files joined)",
                                            count, count == 1 ? "byte" : "bytes", count == 1 ? "was" : "were"),
                       TRAILING_DATA_NAME);
}

/* The refusal of a length that srcSize bytes cannot hold: beyond the bound,
 * data cut short at best; beyond the bound and the slack, not kestro data. */
static PyObject* raise_impossible(module_state* st, size_t n) {
    return raise_named(st->truncated,
                       PyUnicode_FromFormat("the data is far too short for the length in its header (%zu bytes): "
                                            "not kestro data, or cut short",
                                            n),
                       result_name(KESTRO_E_TRUNCATED));
}

/* Whether N is refused before anything is decoded: a length that complete
 * data of this size cannot hold, or with allow_truncated one beyond even
 * the room left for data merely cut short. */
static int length_impossible(size_t n, size_t src_size, int allow_truncated) {
    /* At most 2^31 - 1, so the sum fits even a 32-bit size_t. */
    const size_t bound = kestro_decompress_bound(src_size);
    return n > (allow_truncated ? bound + LENGTH_SLACK : bound);
}

/* _decompress(data, max_length, allow_truncated) -> bytes; the Python layer
 * gives the keywords their names. max_length < 0: none. */
static PyObject* decompress(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    module_state* st = state_of(module);
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_decompress takes 3 arguments");
        return NULL;
    }
    const long long max_length = PyLong_AsLongLong(args[1]);
    if (max_length == -1 && PyErr_Occurred()) return NULL;
    const int allow_truncated = PyObject_IsTrue(args[2]);
    if (allow_truncated < 0) return NULL;
    Py_buffer in;
    if (get_input(args[0], &in) < 0) return NULL;
    size_t n = 0;
    kestro_result r = kestro_decompressed_size(in.buf, (size_t)in.len, &n);
    if (r != KESTRO_OK) {
        PyBuffer_Release(&in);
        return raise_result(st, r);
    }
    /* A decompression bomb costs nothing: refused on the header, before N
     * bytes are allocated. */
    if (max_length >= 0 && n > (unsigned long long)max_length) {
        PyBuffer_Release(&in);
        return raise_named(st->error,
                           PyUnicode_FromFormat("the data would decompress to %zu bytes, more than max_length (%lld)",
                                                n, max_length),
                           MAX_LENGTH_NAME);
    }
    if (length_impossible(n, (size_t)in.len, allow_truncated)) {
        PyBuffer_Release(&in);
        return allow_truncated ? raise_impossible(st, n) : raise_result(st, KESTRO_E_TRUNCATED);
    }
    PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)n);
    if (!out) {
        PyBuffer_Release(&in);
        return NULL;
    }
    size_t consumed = 0;
    r = decode_into(PyBytes_AsString(out), n, &in, &consumed);
    const size_t trailing = (size_t)in.len - consumed;
    PyBuffer_Release(&in);
    if (r == KESTRO_OK && trailing != 0) {
        Py_DECREF(out);
        return raise_trailing(st, trailing);
    }
    if (r == KESTRO_OK || (r == KESTRO_E_TRUNCATED && allow_truncated)) return out;
    Py_DECREF(out);
    return raise_result(st, r);
}

/* _decompress_into(data, out, allow_truncated) -> int */
static PyObject* decompress_into(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    module_state* st = state_of(module);
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_decompress_into takes 3 arguments");
        return NULL;
    }
    const int allow_truncated = PyObject_IsTrue(args[2]);
    if (allow_truncated < 0) return NULL;
    Py_buffer in;
    if (get_input(args[0], &in) < 0) return NULL;
    Py_buffer out;
    if (PyObject_GetBuffer(args[1], &out, PyBUF_WRITABLE) < 0) {
        PyBuffer_Release(&in);
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            /* Which of the two it lacks: writable with strides means
             * writable but not in one piece. */
            PyErr_Clear();
            Py_buffer strided;
            if (PyObject_GetBuffer(args[1], &strided, PyBUF_STRIDES | PyBUF_WRITABLE) == 0) {
                PyBuffer_Release(&strided);
                PyErr_SetString(PyExc_BufferError,
                                "decompress_into() argument 2 must be a C-contiguous buffer, not a strided one");
            } else {
                /* As the standard modules' read-write buffers say it. */
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError,
                             "decompress_into() argument 2 must be read-write bytes-like object, not %s",
                             "a read-only one");
            }
        }
        return NULL;
    }
    size_t n = 0;
    kestro_result r = kestro_decompressed_size(in.buf, (size_t)in.len, &n);
    PyObject* result = NULL;
    if (r != KESTRO_OK) {
        raise_result(st, r);
    } else if (length_impossible(n, (size_t)in.len, allow_truncated)) {
        if (allow_truncated)
            raise_impossible(st, n);
        else
            raise_result(st, KESTRO_E_TRUNCATED);
    } else if (n > (size_t)out.len) {
        PyErr_Format(PyExc_ValueError, "the output buffer holds %zd bytes; the data decompresses to %zu", out.len, n);
    } else {
        size_t consumed = 0;
        r = decode_into(out.buf, n, &in, &consumed);
        if (r == KESTRO_OK && consumed != (size_t)in.len)
            raise_trailing(st, (size_t)in.len - consumed);
        else if (r == KESTRO_OK || (r == KESTRO_E_TRUNCATED && allow_truncated))
            result = PyLong_FromSize_t(n);
        else
            raise_result(st, r);
    }
    PyBuffer_Release(&out);
    PyBuffer_Release(&in);
    return result;
}

/* decompressed_size(data, /) -> int */
static PyObject* decompressed_size(PyObject* module, PyObject* data) {
    Py_buffer in;
    if (get_input(data, &in) < 0) return NULL;
    size_t n = 0;
    const kestro_result r = kestro_decompressed_size(in.buf, (size_t)in.len, &n);
    PyBuffer_Release(&in);
    return r == KESTRO_OK ? PyLong_FromSize_t(n) : raise_result(state_of(module), r);
}

/* A size from Python: a nonnegative integer (an int, or anything with
 * __index__: a NumPy integer) that fits a size_t. */
static int size_argument(PyObject* given, size_t* n) {
    PyObject* obj = PyNumber_Index(given);
    if (!obj) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "a size must be an integer");
        return -1;
    }
    PyObject* zero = PyLong_FromLong(0);
    const int negative = zero ? PyObject_RichCompareBool(obj, zero, Py_LT) : -1;
    Py_XDECREF(zero);
    if (negative) {
        Py_DECREF(obj);
        if (negative > 0) PyErr_SetString(PyExc_ValueError, "a size cannot be negative");
        return -1;
    }
    *n = PyLong_AsSize_t(obj);
    Py_DECREF(obj);
    return *n == (size_t)-1 && PyErr_Occurred() ? -1 : 0;
}

/* compress_bound(n, /) -> int; decompress_bound(n, /) -> int */
static PyObject* compress_bound(PyObject* module, PyObject* arg) {
    (void)module;
    size_t n;
    if (size_argument(arg, &n) < 0) return NULL;
    return PyLong_FromSize_t(kestro_compress_bound(n));
}

static PyObject* decompress_bound(PyObject* module, PyObject* arg) {
    (void)module;
    size_t n;
    if (size_argument(arg, &n) < 0) return NULL;
    return PyLong_FromSize_t(kestro_decompress_bound(n));
}

/* ---- the incremental objects ---------------------------------------- */

/* One kestro_stream, and a lock so that one object used from two threads
 * is serialised, never corrupted. */
typedef struct {
    PyObject_HEAD
    kestro_stream* stream;
    PyThread_type_lock lock;
    module_state* st;
    int finished;            /* compressor: flushed; decompressor: eof */
    int needs_input;         /* decompressor */
    int unknown_size;        /* compressor: the length comes with flush() */
    size_t size;             /* compressor: the bytes it codes */
    size_t given;            /* compressor: bytes given so far */
    /* Decompressor: input given but not yet consumed, held[start, end) of
     * a buffer of `capacity` bytes. Consumed in place, call after call, so
     * that holding much input and taking output in small pieces stays
     * linear: the held bytes are copied only when new input joins them. */
    unsigned char* held;
    size_t held_start, held_end, held_capacity;
    size_t produced;         /* decompressor: output bytes so far */
    PyObject* unused_data;   /* decompressor: bytes after the data */
} coder_object;

static void acquire(coder_object* self) {
    if (!PyThread_acquire_lock(self->lock, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(self->lock, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
}

static void release(coder_object* self) { PyThread_release_lock(self->lock); }

static void coder_dealloc(PyObject* obj) {
    coder_object* self = (coder_object*)obj;
    PyTypeObject* type = Py_TYPE(obj);
    kestro_stream_free(self->stream);
    if (self->lock) PyThread_free_lock(self->lock);
    free(self->held);
    Py_XDECREF(self->unused_data);
    freefunc tp_free = (freefunc)PyType_GetSlot(type, Py_tp_free);
    tp_free(obj);
    Py_DECREF(type);
}

static coder_object* coder_alloc(PyTypeObject* type, module_state* st) {
    allocfunc tp_alloc = (allocfunc)PyType_GetSlot(type, Py_tp_alloc);
    coder_object* self = (coder_object*)tp_alloc(type, 0);
    if (!self) return NULL;
    self->st = st;
    self->lock = PyThread_allocate_lock();
    self->unused_data = PyBytes_FromStringAndSize(NULL, 0);
    if (!self->lock || !self->unused_data) {
        Py_DECREF(self);
        PyErr_NoMemory();
        return NULL;
    }
    return self;
}

/* Runs the stream over the whole of src into a growing bytes buffer; for
 * the compressor, whose output per call is bounded. */
static PyObject* code_all(coder_object* self, const void* src, size_t src_size, int last) {
    size_t capacity = 3 * src_size + 64; /* the worst case, and the flush */
    unsigned char* out = (unsigned char*)malloc(capacity);
    if (!out) return PyErr_NoMemory();
    size_t produced = 0, consumed = 0;
    kestro_result r;
    if (src_size > RELEASE_GIL_ABOVE) {
        Py_BEGIN_ALLOW_THREADS
        r = kestro_stream_code(self->stream, out, capacity, &produced, src, src_size, &consumed, last);
        Py_END_ALLOW_THREADS
    } else {
        r = kestro_stream_code(self->stream, out, capacity, &produced, src, src_size, &consumed, last);
    }
    PyObject* result = NULL;
    if (r == KESTRO_OK || (r == KESTRO_MORE && consumed == src_size))
        result = PyBytes_FromStringAndSize((const char*)out, (Py_ssize_t)produced);
    else
        raise_result(self->st, r == KESTRO_MORE ? KESTRO_E_MISUSE : r);
    free(out);
    return result;
}

static PyObject* new_compressor(PyTypeObject* type, size_t size) {
    module_state* st = (module_state*)PyType_GetModuleState(type);
    coder_object* self = coder_alloc(type, st);
    if (!self) return NULL;
    const kestro_result r = kestro_encoder_new(&self->stream, size);
    if (r != KESTRO_OK) {
        Py_DECREF(self);
        return raise_result(st, r);
    }
    self->unknown_size = size == KESTRO_SIZE_UNKNOWN;
    self->size = size;
    return (PyObject*)self;
}

/* KestroCompressor(size) */
static PyObject* compressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"size", NULL};
    PyObject* size_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:KestroCompressor", keywords, &size_obj)) return NULL;
    size_t size;
    if (size_argument(size_obj, &size) < 0) return NULL;
    /* The C API's "unknown" would write a header of 0 that nothing
     * patches: the data would decode to nothing. Files of unknown length
     * go through KestroFile, which patches it. */
    if (size == KESTRO_SIZE_UNKNOWN) {
        PyErr_SetString(PyExc_ValueError,
                        "KestroCompressor needs the exact number of bytes it will code (at most 2**31 - 1); "
                        "for data of unknown length write through kestro.open(), which patches the header");
        return NULL;
    }
    return new_compressor(type, size);
}

/* _unknown_size_compressor(): for KestroFile, which writes the header
 * itself once the length is known. */
static PyObject* unknown_size_compressor(PyObject* module, PyObject* unused) {
    (void)unused;
    return new_compressor((PyTypeObject*)state_of(module)->compressor_type, KESTRO_SIZE_UNKNOWN);
}

static PyObject* compressor_compress(PyObject* obj, PyObject* data) {
    coder_object* self = (coder_object*)obj;
    Py_buffer in;
    if (get_input(data, &in) < 0) return NULL;
    acquire(self);
    PyObject* result = NULL;
    if (self->finished) {
        PyErr_SetString(PyExc_ValueError, "the compressor has been flushed");
    } else if ((size_t)in.len > self->size - self->given) {
        PyErr_Format(PyExc_ValueError, "more data than the %zu bytes the compressor was made for", self->size);
    } else {
        result = code_all(self, in.buf, (size_t)in.len, 0);
        if (result) self->given += (size_t)in.len;
    }
    release(self);
    PyBuffer_Release(&in);
    return result;
}

static PyObject* compressor_flush(PyObject* obj, PyObject* unused) {
    (void)unused;
    coder_object* self = (coder_object*)obj;
    acquire(self);
    PyObject* result = NULL;
    if (self->finished) {
        PyErr_SetString(PyExc_ValueError, "the compressor has been flushed");
    } else if (!self->unknown_size && self->given < self->size) {
        /* The library's own text speaks of a read; here it is the caller's
         * count that fell short. */
        self->finished = 1;
        raise_named(self->st->error,
                    PyUnicode_FromFormat("flush() after %zu of the %zu bytes the compressor was made for",
                                         self->given, self->size),
                    result_name(KESTRO_E_READ));
    } else {
        self->finished = 1;
        result = code_all(self, NULL, 0, 1);
    }
    release(self);
    return result;
}

/* KestroDecompressor() */
static PyObject* decompressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (!PyArg_ParseTuple(args, ":KestroDecompressor") || (kwargs && PyObject_Length(kwargs) > 0)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "KestroDecompressor() takes no arguments");
        return NULL;
    }
    module_state* st = (module_state*)PyType_GetModuleState(type);
    coder_object* self = coder_alloc(type, st);
    if (!self) return NULL;
    const kestro_result r = kestro_decoder_new(&self->stream);
    if (r != KESTRO_OK) {
        Py_DECREF(self);
        return raise_result(st, r);
    }
    self->needs_input = 1;
    return (PyObject*)self;
}

/* Room for `more` bytes after the held ones: the held bytes move to the
 * front when that makes room, else the buffer grows to at least twice its
 * size, so that input arriving in many pieces is copied a bounded number of
 * times. Every size is checked before it is used: a capacity of 0 or a
 * failed allocation leaves the held bytes as they were. */
static int make_room(coder_object* self, size_t more) {
    const size_t kept = self->held_end - self->held_start;
    if (more > SIZE_MAX - kept) {
        PyErr_NoMemory();
        return -1;
    }
    const size_t needed = kept + more;
    if (self->held_capacity - self->held_end >= more) return 0;
    if (needed <= self->held_capacity) {
        memmove(self->held, self->held + self->held_start, kept);
    } else {
        size_t grown = self->held_capacity > SIZE_MAX / 2 ? SIZE_MAX : 2 * self->held_capacity;
        if (grown < needed) grown = needed;
        unsigned char* bigger = (unsigned char*)malloc(grown);
        if (!bigger) {
            PyErr_NoMemory();
            return -1;
        }
        if (kept) memcpy(bigger, self->held + self->held_start, kept);
        free(self->held);
        self->held = bigger;
        self->held_capacity = grown;
    }
    self->held_start = 0;
    self->held_end = kept;
    return 0;
}

static void hold_nothing(coder_object* self) { self->held_start = self->held_end = 0; }

/* decompress(data, /, max_length=-1), as bz2.BZ2Decompressor's. */
static PyObject* decompressor_decompress(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"", "max_length", NULL};
    coder_object* self = (coder_object*)obj;
    Py_buffer data;
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", keywords, &data, &max_length)) return NULL;
    acquire(self);
    PyObject* result = NULL;
    unsigned char* out = NULL;
    if (self->finished) {
        PyErr_SetString(PyExc_EOFError, "End of stream already reached");
        goto done;
    }
    /* The input: the caller's buffer itself when nothing is held, else the
     * held bytes with the new ones after them. */
    const int held = self->held_end != self->held_start;
    if (held && data.len > 0) {
        if (make_room(self, (size_t)data.len) < 0) goto done;
        memcpy(self->held + self->held_end, data.buf, (size_t)data.len);
        self->held_end += (size_t)data.len;
    }
    const unsigned char* in = held ? self->held + self->held_start : (const unsigned char*)data.buf;
    const size_t in_size = held ? self->held_end - self->held_start : (size_t)data.len;

    /* The output: up to max_length, and no more than the N bytes still to
     * come once the header says how many. */
    const size_t limit = max_length < 0 ? SIZE_MAX : (size_t)max_length;
    size_t n = 0;
    const int known = kestro_stream_size(self->stream, &n) == KESTRO_OK;
    size_t capacity = limit < 65536 ? limit : 65536;
    if (known && n - self->produced < capacity) capacity = n - self->produced;
    out = (unsigned char*)malloc(capacity ? capacity : 1);
    if (!out) {
        PyErr_NoMemory();
        goto done;
    }
    size_t at = 0, taken = 0;
    int limited = 0; /* stopped by max_length, with more output perhaps to come */
    kestro_result r;
    for (;;) {
        size_t produced = 0, consumed = 0;
        if (in_size - taken > RELEASE_GIL_ABOVE || capacity - at > RELEASE_GIL_ABOVE) {
            Py_BEGIN_ALLOW_THREADS
            r = kestro_stream_code(self->stream, out + at, capacity - at, &produced, in + taken, in_size - taken,
                                   &consumed, 0);
            Py_END_ALLOW_THREADS
        } else {
            r = kestro_stream_code(self->stream, out + at, capacity - at, &produced, in + taken, in_size - taken,
                                   &consumed, 0);
        }
        at += produced;
        taken += consumed;
        if (r != KESTRO_MORE || at < capacity) break; /* done, failed, or it needs input */
        if (capacity >= limit) {
            limited = 1;
            break;
        }
        /* Room ran out below the limit: grow, up to what can still come. */
        const int was_known = known || kestro_stream_size(self->stream, &n) == KESTRO_OK;
        const size_t still = was_known ? n - self->produced : SIZE_MAX;
        if (at >= still) break; /* all N are out: what it needs is input */
        size_t grown = capacity == 0 ? 65536 : capacity > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity;
        if (grown > limit) grown = limit;
        if (grown > still) grown = still;
        unsigned char* bigger = (unsigned char*)realloc(out, grown);
        if (!bigger) {
            PyErr_NoMemory(); /* out is still ours, and freed below */
            goto done;
        }
        out = bigger;
        capacity = grown;
    }
    self->produced += at;
    if (r != KESTRO_OK && r != KESTRO_MORE) {
        raise_result(self->st, r);
        goto done;
    }
    if (r == KESTRO_OK) {
        PyObject* unused = PyBytes_FromStringAndSize((const char*)in + taken, (Py_ssize_t)(in_size - taken));
        if (!unused) goto done;
        PyObject* old = self->unused_data;
        self->unused_data = unused;
        Py_DECREF(old);
        self->finished = 1;
        self->needs_input = 0;
        hold_nothing(self);
    } else {
        /* What is left waits for the next call, where it already is when it
         * was held; the caller's buffer is not ours to keep. */
        if (held) {
            self->held_start += taken;
        } else if (taken < in_size) {
            if (make_room(self, in_size - taken) < 0) goto done;
            memcpy(self->held + self->held_end, in + taken, in_size - taken);
            self->held_end += in_size - taken;
        }
        if (self->held_start == self->held_end) hold_nothing(self);
        /* All input taken and not stopped by max_length: it waits for
         * input. Stopped there: more output may come without any. */
        self->needs_input = taken == in_size && !limited;
    }
    result = PyBytes_FromStringAndSize((const char*)out, (Py_ssize_t)at);
done:
    free(out);
    release(self);
    PyBuffer_Release(&data);
    return result;
}

static PyObject* decompressor_get_eof(PyObject* obj, void* closure) {
    (void)closure;
    return PyBool_FromLong(((coder_object*)obj)->finished);
}

static PyObject* decompressor_get_needs_input(PyObject* obj, void* closure) {
    (void)closure;
    return PyBool_FromLong(((coder_object*)obj)->needs_input);
}

static PyObject* decompressor_get_unused_data(PyObject* obj, void* closure) {
    (void)closure;
    coder_object* self = (coder_object*)obj;
    Py_INCREF(self->unused_data);
    return self->unused_data;
}

static PyObject* decompressor_get_size(PyObject* obj, void* closure) {
    (void)closure;
    coder_object* self = (coder_object*)obj;
    size_t n = 0;
    if (kestro_stream_size(self->stream, &n) != KESTRO_OK) Py_RETURN_NONE;
    return PyLong_FromSize_t(n);
}

static PyMethodDef compressor_methods[] = {
    {"compress", compressor_compress, METH_O, "compress(data, /) -> bytes: codes data, returns what is ready"},
    {"flush", compressor_flush, METH_NOARGS, "flush() -> bytes: the rest; afterwards the object takes no more data"},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot compressor_slots[] = {
    {Py_tp_new, compressor_new},
    {Py_tp_dealloc, coder_dealloc},
    {Py_tp_methods, compressor_methods},
    {Py_tp_doc, "KestroCompressor(size): codes exactly size bytes, given in pieces"},
    {0, NULL},
};

static PyType_Spec compressor_spec = {
    "kestro._kestro.KestroCompressor", sizeof(coder_object), 0, Py_TPFLAGS_DEFAULT, compressor_slots,
};

static PyMethodDef decompressor_methods[] = {
    {"decompress", (PyCFunction)(void (*)(void))decompressor_decompress, METH_VARARGS | METH_KEYWORDS,
     "decompress(data, /, max_length=-1) -> bytes, as bz2.BZ2Decompressor.decompress"},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef decompressor_getset[] = {
    {"eof", decompressor_get_eof, NULL, "True once all N bytes are out", NULL},
    {"needs_input", decompressor_get_needs_input, NULL, "False while output can come without more input", NULL},
    {"unused_data", decompressor_get_unused_data, NULL, "the bytes after the compressed data", NULL},
    {"size", decompressor_get_size, NULL, "N, once the header is in; else None", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot decompressor_slots[] = {
    {Py_tp_new, decompressor_new},
    {Py_tp_dealloc, coder_dealloc},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_getset, decompressor_getset},
    {Py_tp_doc, "KestroDecompressor(): decodes data given in pieces, as bz2.BZ2Decompressor"},
    {0, NULL},
};

static PyType_Spec decompressor_spec = {
    "kestro._kestro.KestroDecompressor", sizeof(coder_object), 0, Py_TPFLAGS_DEFAULT, decompressor_slots,
};

/* ---- the module ------------------------------------------------------ */

static PyMethodDef functions[] = {
    {"compress", compress, METH_O, "compress(data, /) -> bytes"},
    {"_decompress", (PyCFunction)(void (*)(void))decompress, METH_FASTCALL, NULL},
    {"_decompress_into", (PyCFunction)(void (*)(void))decompress_into, METH_FASTCALL, NULL},
    {"decompressed_size", decompressed_size, METH_O, "decompressed_size(data, /) -> int: N, from the header"},
    {"compress_bound", compress_bound, METH_O, "compress_bound(n, /) -> int"},
    {"_unknown_size_compressor", unknown_size_compressor, METH_NOARGS, NULL},
    {"decompress_bound", decompress_bound, METH_O, "decompress_bound(n, /) -> int"},
    {NULL, NULL, 0, NULL},
};

static int exec_module(PyObject* module) {
    module_state* st = state_of(module);
    st->error = PyErr_NewExceptionWithDoc("kestro.KestroError",
                                          "A kestro failure: the library's text, and its result's name in .result.",
                                          NULL, NULL);
    if (!st->error || PyModule_AddObjectRef(module, "KestroError", st->error) < 0) return -1;
    st->truncated = PyErr_NewExceptionWithDoc("kestro.TruncatedError", "The compressed data ended early.",
                                              st->error, NULL);
    if (!st->truncated || PyModule_AddObjectRef(module, "TruncatedError", st->truncated) < 0) return -1;
    st->compressor_type = PyType_FromModuleAndSpec(module, &compressor_spec, NULL);
    if (!st->compressor_type || PyModule_AddObjectRef(module, "KestroCompressor", st->compressor_type) < 0) return -1;
    st->decompressor_type = PyType_FromModuleAndSpec(module, &decompressor_spec, NULL);
    if (!st->decompressor_type || PyModule_AddObjectRef(module, "KestroDecompressor", st->decompressor_type) < 0)
        return -1;
    if (PyModule_AddStringConstant(module, "__version__", kestro_version_string()) < 0) return -1;
    PyObject* unknown = PyLong_FromSize_t(KESTRO_SIZE_UNKNOWN);
    if (!unknown || PyModule_AddObjectRef(module, "SIZE_UNKNOWN", unknown) < 0) {
        Py_XDECREF(unknown);
        return -1;
    }
    Py_DECREF(unknown);
    return 0;
}

static int traverse(PyObject* module, visitproc visit, void* arg) {
    module_state* st = state_of(module);
    Py_VISIT(st->error);
    Py_VISIT(st->truncated);
    Py_VISIT(st->compressor_type);
    Py_VISIT(st->decompressor_type);
    return 0;
}

static int clear(PyObject* module) {
    module_state* st = state_of(module);
    Py_CLEAR(st->error);
    Py_CLEAR(st->truncated);
    Py_CLEAR(st->compressor_type);
    Py_CLEAR(st->decompressor_type);
    return 0;
}

static PyModuleDef_Slot slots[] = {
    {Py_mod_exec, exec_module},
    {0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "kestro._kestro", "The kestro library's C API, for the kestro package.",
    sizeof(module_state),  functions,        slots,
    traverse,              clear,            NULL,
};

PyMODINIT_FUNC PyInit__kestro(void) { return PyModuleDef_Init(&definition); }
