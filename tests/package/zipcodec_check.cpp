// A test-only extension module over the package room's zip reader and
// writer with the module's Inflater and Deflater over CPython's zlib, built
// by tests/package/test_zip.py without any zlib of its own.
//
//   entries(path) -> [(name: bytes, data: bytes | error: str), ...]
//   rewrite(src, dst, name: bytes, data: bytes) -> None
//   total(path, name: bytes) -> int   (the entry streamed, its bytes counted)
#include "pyobj/protocol.hpp"
#include "cpython/zlib.hpp"

namespace {

// Sets a Python ValueError with the package error's message, then throws tp::PyError to leave the
// lambda with that exception already set.
[[noreturn]] void raise_package_error(const tp::pkg::Error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    throw tp::PyError{};
}

// A failure reading one entry doesn't stop the listing: its message goes in the pair as a str in
// place of the bytes. A package error while opening the archive raises ValueError for the whole
// call.
PyObject* entries(PyObject*, PyObject* args) {
    const char* path;
    if (!PyArg_ParseTuple(args, "s", &path)) return nullptr;
    return tp::boundary([&] {
        try {
            const tp::zip::Archive archive = tp::zip::Archive::open(path);
            tp::cpython::ZlibInflater inflater;
            tp::Ref out = tp::check(PyList_New(0));
            for (const tp::zip::Entry& e : archive.entries()) {
                tp::Ref name = tp::check(PyBytes_FromStringAndSize(e.name.data(), (Py_ssize_t)e.name.size()));
                tp::Ref result;
                try {
                    // Each entry is read whole into a string, with 1ull << 31 = 2147483648 passed
                    // as the bound. One inflater is reused for every entry in turn.
                    const std::string data = archive.read_all(e, inflater, 1ull << 31);
                    result = tp::check(PyBytes_FromStringAndSize(data.data(), (Py_ssize_t)data.size()));
                } catch (const tp::pkg::Error& error) {
                    result = tp::text(error.what());
                }
                // Pairs are appended in the order archive.entries() yields them, so the Python
                // list keeps archive order.
                tp::Ref pair = tp::tuple_of({name, result});
                tp::check_status(PyList_Append(out, pair));
            }
            return out;
        } catch (const tp::pkg::Error& e) {
            raise_package_error(e);
        }
    });
}

// src and dst are str paths, and name and data are bytes ("y#"). The copy written to dst carries
// the single change built below, deflated through CPython's zlib.
PyObject* rewrite(PyObject*, PyObject* args) {
    const char *src, *dst, *name, *data;
    Py_ssize_t name_size, data_size;
    if (!PyArg_ParseTuple(args, "ssy#y#", &src, &dst, &name, &name_size, &data, &data_size)) return nullptr;
    return tp::boundary([&] {
        try {
            const tp::zip::Archive from = tp::zip::Archive::open(src);
            // The change's data is a view into the argument's buffer, which args keeps alive only
            // for the duration of this call.
            std::vector<tp::zip::Change> changes(1);
            changes[0].name.assign(name, (std::size_t)name_size);
            changes[0].data = std::string_view(data, (std::size_t)data_size);
            tp::cpython::ZlibDeflater deflater;
            tp::zip::FileSink sink(dst);
            tp::zip::rewrite(from, sink, changes, deflater);
            sink.close();
            return tp::none();
        } catch (const tp::pkg::Error& e) {
            raise_package_error(e);
        }
    });
}

PyObject* total(PyObject*, PyObject* args) {
    const char *path, *name;
    Py_ssize_t name_size;
    if (!PyArg_ParseTuple(args, "sy#", &path, &name, &name_size)) return nullptr;
    return tp::boundary([&] {
        try {
            const tp::zip::Archive archive = tp::zip::Archive::open(path);
            const tp::zip::Entry& entry = archive.at(std::string_view(name, (std::size_t)name_size));
            tp::cpython::ZlibInflater inflater;
            unsigned long long n = 0;
            // The callback ignores each chunk's bytes and only adds its size, so n is the count
            // the stream delivered. For example, chunks of 4096 and 100 bytes give 4196.
            archive.read(entry, inflater, entry.size, [&](const char*, std::size_t size) { n += size; });
            return tp::check(PyLong_FromUnsignedLongLong(n));
        } catch (const tp::pkg::Error& e) {
            raise_package_error(e);
        }
    });
}

// The all-null row ends the table, and each function takes positional arguments only.
PyMethodDef methods[] = {
    {"entries", entries, METH_VARARGS, nullptr},
    {"rewrite", rewrite, METH_VARARGS, nullptr},
    {"total", total, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 marks the module as keeping no per-module state and not supporting
// sub-interpreters.
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_zipcodec_check", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Import finds this function by the name PyInit_ plus the module name "_zipcodec_check".
TP_EXPORT PyInit__zipcodec_check() { return PyModule_Create(&module); }
