// CPython's zlib module behind the package room's compression interfaces.
#include "cpython/zlib.hpp"

#include "pyobj/protocol.hpp"

namespace tp::cpython {

namespace {

// zlib's compression method number (zlib.DEFLATED) and raw-stream window.
constexpr long kDeflated = 8;
// A negative window means a raw deflate stream with no zlib header or checksum, which is how zip
// entries store their data.
constexpr long kRawWindow = -15;

Ref import_zlib() { return check(PyImport_ImportModule("zlib")); }

// Names are interned once in the constructors and reused for every later attribute lookup.
Ref intern(const char* name) { return check(PyUnicode_InternFromString(name)); }

std::string_view view(const Ref& bytes) {
    // The PyBytes macros do not check the type, so the object is checked first.
    if (!PyBytes_Check(bytes.get())) raise(PyExc_TypeError, "zlib returned something other than bytes");
    return std::string_view(PyBytes_AS_STRING(bytes.get()), (std::size_t)PyBytes_GET_SIZE(bytes.get()));
}

// Turns a zlib.error in flight into tp::pkg::Error (with zlib's message);
// any other exception stays the PyError it is.
[[noreturn]] void rethrow_zlib_error(PyObject* error_type, const char* doing) {
    // An exception that is not zlib.error is re-raised unchanged as PyError.
    if (!PyErr_ExceptionMatches(error_type)) raise();
    PyObject *type, *value, *traceback;
    compat::error_fetch_normalized(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    std::string message = doing;
    // The message becomes, for example, "invalid deflate data: <zlib's text>". If str() or its
    // UTF-8 conversion fails, only the prefix is kept, and the PyErr_Clear after it drops that
    // secondary error.
    if (Ref text = Ref::steal(PyObject_Str(v.get()))) {
        Py_ssize_t size = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &size)) message += ": " + std::string(s, (std::size_t)size);
    }
    PyErr_Clear();
    throw tp::pkg::Error(message);
}

template <class Call>
Ref zlib_call(PyObject* error_type, const char* doing, Call&& call) {
    try {
        return call();
    } catch (const PyError&) {
        rethrow_zlib_error(error_type, doing);
    }
}

}  // namespace

// The factory, the error class and the names are looked up once, so the later calls do no imports.
ZlibInflater::ZlibInflater() {
    Ref zlib = import_zlib();
    decompressobj_ = getattr(zlib, intern("decompressobj"));
    error_type_ = getattr(zlib, intern("error"));
    decompress_name_ = intern("decompress");
    tail_name_ = intern("unconsumed_tail");
    eof_name_ = intern("eof");
}

void ZlibInflater::begin() {
    // Each begin starts a fresh decompressor with empty input, so one inflater serves entry after
    // entry. Dropping out_ ends the previous entry's views.
    stream_ = call(decompressobj_, integer(kRawWindow));
    pending_ = check(PyBytes_FromStringAndSize(nullptr, 0));
    out_.reset();
    ended_ = false;
}

void ZlibInflater::give(const char* data, std::size_t n) {
    // The new input replaces pending_ instead of being appended, so any input not yet consumed
    // from an earlier give is discarded.
    pending_ = check(PyBytes_FromStringAndSize(data, (Py_ssize_t)n));
}

// Output is capped at `most` bytes. Compressed input left unread goes to unconsumed_tail and
// becomes pending_ for the next step. For example, with most=4096 the call stops after 4096 output
// bytes and keeps the rest of the input.
std::string_view ZlibInflater::step(std::size_t most) {
    // Once the stream has ended, each step returns an empty view.
    if (ended_) return {};
    Ref limit = check(PyLong_FromSize_t(most));
    for (;;) {
        out_ = zlib_call(error_type_, "invalid deflate data",
                         [&] { return call_method(stream_, decompress_name_, pending_, limit); });
        pending_ = getattr(stream_, tail_name_);
        ended_ = truth(getattr(stream_, eof_name_));
        // The view points into out_ and stays valid only until the next step or begin.
        const std::string_view out = view(out_);
        // No output while input is left can only be a block header taking
        // the whole of it; zlib then goes on with what is left.
        if (!out.empty() || ended_ || PyBytes_GET_SIZE(pending_.get()) == 0) return out;
    }
}

ZlibDeflater::ZlibDeflater() {
    Ref zlib = import_zlib();
    compressobj_ = getattr(zlib, intern("compressobj"));
    error_type_ = getattr(zlib, intern("error"));
    compress_name_ = intern("compress");
    flush_name_ = intern("flush");
}

void ZlibDeflater::begin(int level) {
    stream_ = zlib_call(error_type_, "cannot start deflating", [&] {
        // Level, DEFLATED and window -15 give the raw deflate output that zip entries store.
        return call(compressobj_, integer(level), integer(kDeflated), integer(kRawWindow));
    });
}

std::string_view ZlibDeflater::pack(const char* data, std::size_t n) {
    Ref input = check(PyBytes_FromStringAndSize(data, (Py_ssize_t)n));
    // compress may return empty bytes while zlib buffers input; the view stays valid until the
    // next pack or finish.
    out_ = zlib_call(error_type_, "deflate failed", [&] { return call_method(stream_, compress_name_, input); });
    return view(out_);
}

std::string_view ZlibDeflater::finish() {
    // flush() with no argument finishes the stream and returns whatever output remains.
    out_ = zlib_call(error_type_, "deflate failed", [&] { return call_method(stream_, flush_name_); });
    return view(out_);
}

}  // namespace tp::cpython
