/*
 * Reads and writes zip archives through Python's zipfile module. The reader lists every entry up
 * front, keeping its name, unpacked size and ZipInfo, and reads each entry by that ZipInfo. The
 * writer writes entries with the source entry's ZipInfo, so its source must be this file's reader.
 * Both close their ZipFile in close or finish, or else in their destructor without checking the
 * result.
 */
#include "cpython/zipfile.hpp"

#include "pyobj/protocol.hpp"

#include <string>
#include <vector>

namespace tp::cpython {
namespace {

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &size);
    if (!s) raise();
    return std::string(s, (size_t)size);
}

class ZipArchive : public pkg::Archive {
public:
    explicit ZipArchive(PyObject* path) {
        Ref zipfile = check(PyImport_ImportModule("zipfile"));
        zip_ = check(PyObject_CallMethod(zipfile, "ZipFile", "O", path));
        Ref infos = check(PyObject_CallMethod(zip_, "infolist", nullptr));
        Ref it = check(PyObject_GetIter(infos));
        // PyIter_Next returns null both at the end and on error; the loop stops either way, and
        // the PyErr_Occurred check after it tells the two apart.
        while (Ref info = Ref::steal(PyIter_Next(it))) {
            names_.push_back(utf8(check(PyObject_GetAttrString(info, "filename"))));
            Ref size = check(PyObject_GetAttrString(info, "file_size"));
            const unsigned long long n = PyLong_AsUnsignedLongLong(size);
            // -1 can also be a real result, so only a set error marks a failure.
            if (n == (unsigned long long)-1 && PyErr_Occurred()) raise();
            sizes_.push_back(n);
            infos_.push_back(std::move(info));
        }
        if (PyErr_Occurred()) raise();
    }
    ~ZipArchive() override {
        if (!zip_) return;
        PendingError pending;
        // The result of close is released unchecked, since a destructor cannot throw.
        PyObject* r = PyObject_CallMethod(zip_, "close", nullptr);
        Py_XDECREF(r);
    }
    size_t size() const override { return names_.size(); }
    const std::string& name(size_t i) const override { return names_[i]; }
    uint64_t unpacked_size(size_t i) const override { return sizes_[i]; }
    std::string read(size_t i) override {
        // After close(), reads raise ValueError instead of reaching a closed ZipFile.
        if (!zip_) raise(PyExc_ValueError, "the archive is closed");
        Ref data = check(PyObject_CallMethod(zip_, "read", "O", infos_[i].get()));
        if (!PyBytes_Check(data)) raise(PyExc_TypeError, "zipfile gave no bytes");
        return std::string(PyBytes_AS_STRING(data.get()), (size_t)PyBytes_GET_SIZE(data.get()));
    }
    void close() override {
        if (!zip_) return;
        // zip_ is emptied before close runs, so the archive counts as closed even if close raises,
        // and a second close or the destructor does nothing.
        Ref zip = std::move(zip_);
        check(PyObject_CallMethod(zip, "close", nullptr));
    }
    PyObject* info(size_t i) const { return infos_[i]; }

private:
    Ref zip_;
    std::vector<std::string> names_;
    std::vector<uint64_t> sizes_;
    std::vector<Ref> infos_;
};

PyObject* info_of(pkg::Archive& from, size_t index) {
    // Only this file's ZipArchive holds ZipInfo objects; any other Archive raises SystemError.
    auto* zip = dynamic_cast<ZipArchive*>(&from);
    if (!zip) raise(PyExc_SystemError, "an entry of an archive zipfile did not open");
    return zip->info(index);
}

}  // namespace

std::unique_ptr<pkg::Archive> open_zip(PyObject* path) { return std::unique_ptr<pkg::Archive>(new ZipArchive(path)); }

ZipWriter::ZipWriter(PyObject* path) {
    Ref zipfile = check(PyImport_ImportModule("zipfile"));
    zip_ = check(PyObject_CallMethod(zipfile, "ZipFile", "Os", path, "w"));
}

ZipWriter::~ZipWriter() {
    if (!zip_) return;
    PendingError pending;
    PyObject* r = PyObject_CallMethod(zip_, "close", nullptr);
    Py_XDECREF(r);
}

// Copying reads the entry's uncompressed bytes and writes them again through replace.
void ZipWriter::copy(pkg::Archive& from, size_t index) { replace(from, index, from.read(index)); }

void ZipWriter::replace(pkg::Archive& from, size_t index, const std::string& data) {
    Ref bytes = check(PyBytes_FromStringAndSize(data.data(), (Py_ssize_t)data.size()));
    // The source's ZipInfo gives the new entry its name and settings.
    check(PyObject_CallMethod(zip_, "writestr", "OO", info_of(from, index), bytes.get()));
}

void ZipWriter::finish() {
    // zip_ is moved out first, so the destructor will not close the ZipFile a second time, even if
    // this close raises.
    Ref zip = std::move(zip_);
    check(PyObject_CallMethod(zip, "close", nullptr));
}

}  // namespace tp::cpython
