/*
 * Opens and writes zip-based packages named by Python path objects. Paths become file-system
 * bytes. Opening pairs the room's zip reader with a zlib inflater and pyexpat's table. Writing
 * builds the whole new archive in memory before the target file is opened.
 */
#include "cpython/package.hpp"

#include "cpython/expat.hpp"
#include "cpython/zlib.hpp"
#include "package/zip_archive.hpp"

namespace tp::cpython {

std::string file_system_path(PyObject* path) {
    PyObject* converted = nullptr;
    // The path is encoded with the file-system encoding into a bytes object; a failed conversion
    // raises its Python exception.
    if (!PyUnicode_FSConverter(path, &converted)) raise();
    Ref bytes = Ref::steal(converted);
    return std::string(PyBytes_AS_STRING(bytes.get()), (size_t)PyBytes_GET_SIZE(bytes.get()));
}

std::unique_ptr<pkg::Package> open_package(PyObject* path, std::string shown) {
    const std::string file = file_system_path(path);
    std::unique_ptr<zip::Inflater> inflater(new ZlibInflater());
    std::unique_ptr<pkg::Archive> archive = pkg::ZipArchive::open(file, std::move(inflater));
    return std::unique_ptr<pkg::Package>(new pkg::Package(std::move(archive), expat_table(), std::move(shown)));
}

bool open_for_writer(PyObject* path, std::string shown, std::unique_ptr<pkg::Package>& package,
                     std::unique_ptr<pkg::BookWriter>& writer) {
    try {
        package = open_package(path, std::move(shown));
        writer.reset(new pkg::BookWriter(*package));
    } catch (const pkg::Error&) {
    } catch (const PyError&) {
        // Only OSError means the file could not be opened; any other Python exception propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
    }
    // A pkg::Error or an OSError may leave the package opened without a writer, so the package is
    // dropped and false always means nothing is open.
    if (writer) return true;
    package.reset();
    return false;
}

void write_package(pkg::Package& package, const std::unordered_map<std::string, std::string>& replacement,
                   PyObject* path) {
    const std::string file = file_system_path(path);
    ZlibDeflater deflater;
    zip::StringSink bytes;
    pkg::ZipWriter writer(bytes, deflater);
    package.write(writer, replacement);
    package.close();
    // The file is opened only after package.close(), so writing over the package's own file cannot
    // disturb the archive it was read from.
    zip::FileSink out(file);
    out.write(bytes.bytes.data(), bytes.bytes.size());
    out.close();
}

}  // namespace tp::cpython
