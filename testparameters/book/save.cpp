// BookParameters.save and save_as: every loaded table written into a workbook,
// which then replaces the file in one step, so that a failed write never
// leaves a damaged or half-written file behind.
#include "cpython/cells.hpp"
#include "cpython/package.hpp"
#include "package/error.hpp"
#include "module/state.hpp"
#include "openpyxl/library.hpp"
#include "module/classes.hpp"
#include "pyobj/members.hpp"
#include "repair/repair.hpp"
#include "package/book_writer.hpp"
#include "package/zip_archive.hpp"
#include "cpython/zlib.hpp"
#include "sheet/save.hpp"
#include "sheet/load_record.hpp"
#include "sheet/layout.hpp"
#include "sheet/reference.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

namespace tp {
namespace {

// Runs `f` for its effect alone: an error it raises is dropped.
template <class F>
void ignoring_errors(F&& f) noexcept {
    try {
        f();
    } catch (...) {
        PyErr_Clear();
    }
}

// The functions of the os module that storing a workbook uses.
struct Os {
    explicit Os(const Call& c) : n(c.n()) {
        module = check(PyImport_Import(n.mod_os));
        path = getattr(module, n.path);
    }
    Ref fn(PyObject* name) const { return getattr(module, name); }

    const Names& n;
    Ref module;
    Ref path;
};

// What os.stat(path) says of an existing file: its mode, owner and group.
struct Existing {
    long mode = -1;  // -1: nothing is there
    Ref uid, gid;
};

Existing stat_of(const Os& os, PyObject* path) {
    Existing out;
    PyObject* st = PyObject_CallFunctionObjArgs(os.fn(os.n.stat), path, nullptr);
    if (!st) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise();
        PyErr_Clear();
        return out;
    }
    Ref result = Ref::steal(st);
    out.mode = PyLong_AsLong(getattr(result, os.n.st_mode));
    if (out.mode == -1 && PyErr_Occurred()) raise();
    out.uid = getattr(result, os.n.st_uid);
    out.gid = getattr(result, os.n.st_gid);
    return out;
}

// The new file `fd` takes the owner, group and permission bits of the file it
// will replace. The owner and group are set where the process may (EPERM,
// for a user who may not give a file away, is no error); the permission bits
// after that, since a change of owner clears the set-user/group-ID bits.
void take_over(const Os& os, PyObject* fd, const Existing& target) {
    PyObject* done = PyObject_CallFunctionObjArgs(os.fn(os.n.fchown), fd, target.uid.get(), target.gid.get(), nullptr);
    if (!done) {
        if (!PyErr_ExceptionMatches(PyExc_PermissionError)) raise();
        Ref error = Ref::steal(compat::error_take());
        Ref number = getattr_opt(error, os.n.errno_attr);
        const bool eperm = number && PyLong_Check(number.get()) && PyLong_AsLong(number) == EPERM;
        if (!eperm) {
            compat::error_raise(error.release());
            raise();
        }
    }
    Py_XDECREF(done);
    Ref permissions = integer(target.mode & 07777);
    call(os.fn(os.n.fchmod), fd, permissions);
}

// Opens an existing file for writing and closes it again, changing nothing:
// a file the caller may not write is refused with the error the library
// would have met when writing it.
void check_writable(const Os& os, PyObject* path) {
    Ref flags = integer(O_WRONLY);
    Ref fd = call(os.fn(os.n.open), path, flags);
    call(os.fn(os.n.close), fd);
}

// A new, empty file beside `target`, created with os.open with `permissions`
// (which the process's umask may still narrow). Gives the file's name and its
// open descriptor.
void create_temp(const Os& os, PyObject* target, long permissions_bits, Ref& temp, Ref& fd) {
    Ref parts = call(getattr(os.path, os.n.split), target);
    PyObject* folder = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* base = PyTuple_GET_ITEM(parts.get(), 1);
    // A shortened base keeps the name within the file system's limit.
    Ref stem = check(PyUnicode_Substring(base, 0, 48));
    Ref flags = integer(O_CREAT | O_EXCL | O_WRONLY);
    Ref permissions = integer(permissions_bits);
    Ref open = os.fn(os.n.open);
    Ref join = getattr(os.path, os.n.join);
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        char tag[24];
        std::snprintf(tag, sizeof tag, ".%08x%04x.tmp", (unsigned)random(), (unsigned)random() & 0xffffu);
        Ref name = check(PyUnicode_FromFormat(".%U%s", stem.get(), tag));
        temp = call(join, folder, name);
        PyObject* opened = PyObject_CallFunctionObjArgs(open, temp.get(), flags.get(), permissions.get(), nullptr);
        if (opened) {
            fd = Ref::steal(opened);
            return;
        }
        if (attempt == 99 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) raise();
        PyErr_Clear();
    }
}

// UserWarning naming each formula fed by the save that could not be computed
// again (its stored result is removed): "Supply!C2: =INDIRECT(...) not
// recomputed (INDIRECT)", at most twenty of them, the rest counted, each
// sheet title as it stands in a cell reference. The warning carries them
// all as data in its attribute `not_recomputed`: a list of (sheet title,
// cell, formula with "=", reason). Said before the file is written: a
// warning made an error refuses the save.
void warn_not_recomputed(const Call& c, const std::string& shown,
                         const std::vector<pkg::BookWriter::Recomputed>& recomputed) {
    constexpr size_t kNamed = 20;
    constexpr size_t kFormulaShown = 60;  // bytes of a formula in the message
    std::string items;
    size_t count = 0;
    Ref data = check(PyList_New(0));
    for (const pkg::BookWriter::Recomputed& r : recomputed) {
        if (r.result.computed) continue;
        const std::string cell = pkg::cell_name(pkg::key(r.row, r.column));
        Ref title = check(PyUnicode_DecodeUTF8(r.title.data(), (Py_ssize_t)r.title.size(), "replace"));
        if (count++ < kNamed) {
            std::string formula = "=" + r.formula;
            if (formula.size() > kFormulaShown) {
                size_t cut = kFormulaShown - 3;
                while (cut > 0 && ((unsigned char)formula[cut] & 0xC0) == 0x80) --cut;  // not inside a character
                formula = formula.substr(0, cut) + "...";
            }
            items += (items.empty() ? "" : "; ") + utf8(sheet::title_in_reference(title)) + "!" + cell + ": " +
                     formula + " not recomputed (" + r.result.reason + ")";
        }
        const std::string whole = "=" + r.formula;
        Ref item = check(Py_BuildValue("(Os#s#s#)", title.get(), cell.data(), (Py_ssize_t)cell.size(), whole.data(),
                                       (Py_ssize_t)whole.size(), r.result.reason.data(),
                                       (Py_ssize_t)r.result.reason.size()));
        check_status(PyList_Append(data, item));
    }
    if (!count) return;
    if (count > kNamed) items += "; and " + std::to_string(count - kNamed) + " more";
    const std::string message = shown + ": " + items + "; an office program computes " +
                                (count == 1 ? "it" : "them") + " when it opens the file";
    Ref text = check(PyUnicode_DecodeUTF8(message.data(), (Py_ssize_t)message.size(), "replace"));
    Ref warning = call(PyExc_UserWarning, text);
    setattr(warning, c.n().not_recomputed, data);
    Ref warnings = check(PyImport_Import(c.n().mod_warnings));
    call_method(warnings, c.n().warn, warning);
}

// book.save(filename) with the library's own warnings held back.
void library_save(const Call& c, PyObject* book, PyObject* filename) {
    xl::LibraryWarnings quiet(c);
    xl::save(c, book, filename);
    quiet.finish();
}

// book.save(filename), made safe for a library workbook stored under a path:
// the library writes a temporary file in the target's folder, which replaces
// the target only once it is complete and on disk. On failure the target is
// as it was, the temporary file is gone and the library's error goes on to
// the caller. The temporary file of an existing target has the target's
// permission bits from its creation on, and its owner and group where the
// process may set them; a new file's bits follow the umask, as for any file
// the library creates. A symbolic link is written through and stays a link.
// Anything else (another workbook object, a file object, a device or a pipe)
// is stored by book.save(filename).
// Before the replace, the pass over the written file puts back what the
// library lost from `source` (the package the workbook was read from, when
// it is stored back there) and warns of what it could not keep.
void store(const Call& c, PyObject* book, PyObject* filename, pkg::Package* source, bool rich_text) {
    if (!xl::is_library_workbook(c, book)) return xl::save(c, book, filename);
    Ref path = xl::path_text(filename);
    if (!path) return xl::save(c, book, filename);

    const Os os(c);
    Ref target = call(getattr(os.path, os.n.realpath), path);
    const Existing existing = stat_of(os, target);
    const bool replacing = existing.mode != -1;
    if (replacing) {
        if (!S_ISREG(existing.mode)) return xl::save(c, book, filename);
        check_writable(os, target);
    }

    Ref temp, fd;
    create_temp(os, target, replacing ? existing.mode & 07777 : 0666, temp, fd);
    try {
        if (replacing) take_over(os, fd, existing);
        library_save(c, book, temp);
        // openpyxl wrote the temporary file.
        std::vector<pkg::BookWriter::Recomputed> recomputed;
        repair::keep_what_the_save_did_not_change(c, book, replacing ? source : nullptr, temp, filename, rich_text,
                                                  recomputed);
        warn_not_recomputed(c, utf8(Ref(str(filename))), recomputed);
        // The temporary file replaces the target.
        call(os.fn(os.n.fsync), fd);
        call(os.fn(os.n.close), fd);
        fd.reset();
        call(os.fn(os.n.replace), temp, target);
    } catch (...) {
        PendingError pending;
        if (fd) ignoring_errors([&] { call(os.fn(os.n.close), fd); });
        ignoring_errors([&] { call(os.fn(os.n.unlink), temp); });
        throw;
    }
}

Ref library_book_save(const Call& c, PyObject* self, Ref bookname);

// Each loaded table, first to last, writes its worksheet into `book`.
void write_tables(const Call& c, PyObject* sheets, PyObject* book) {
    Ref it = check(PyObject_GetIter(sheets));
    while (Ref table = Ref::steal(PyIter_Next(it))) call_method(table, c.n().save, book);
    if (PyErr_Occurred()) raise();
}

TP_ARGUMENTS(SaveArgs, self);
TP_ARGUMENTS(SaveAsArgs, self, book_name);

// The file at `bookname` as the package room reads it, opened once for the
// whole save; null when it is no path or no zip archive (the library's open
// then says what is wrong with it).
std::unique_ptr<pkg::Package> open_package(PyObject* bookname) {
    Ref path = xl::path_text(bookname);
    if (!path) return nullptr;
    return xl::or_else(std::unique_ptr<pkg::Package>(), [&] { return cpython::open_package(path, std::string()); });
}

// --- others at work on the file ---------------------------------------------

// The user an office program's lock file names, or "".
std::string lock_owner(const std::string& path, bool office_suite) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (office_suite) {
        // "Name,host,user,date,profile;"
        const size_t comma = data.find(',');
        std::string user = data.substr(0, comma == std::string::npos ? data.size() : comma);
        if (user.empty() && comma != std::string::npos) {
            const size_t second = data.find(',', comma + 1), third = data.find(',', second + 1);
            if (second != std::string::npos) user = data.substr(second + 1, third - second - 1);
        }
        return user;
    }
    // A length byte, then the name.
    if (data.empty()) return std::string();
    const size_t n = (unsigned char)data[0];
    if (n == 0 || n + 1 > data.size()) return std::string();
    std::string user;
    for (size_t i = 1; i <= n; ++i) {
        const unsigned char ch = (unsigned char)data[i];
        if (ch < 0x80) user += (char)ch;
        else {
            user += (char)(0xC0 | (ch >> 6));
            user += (char)(0x80 | (ch & 0x3F));
        }
    }
    return user;
}

// Refuses the save (PermissionError) while an office program's lock file
// stands beside the workbook at `target`: the program would later write its
// own copy over this save.
void refuse_if_open_elsewhere(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::vector<std::pair<std::string, bool>> candidates = {{folder + ".~lock." + base + "#", true},
                                                            {folder + "~$" + base, false}};
    if (base.size() > 2) candidates.push_back({folder + "~$" + base.substr(2), false});
    for (const auto& candidate : candidates) {
        struct stat st;
        if (::lstat(candidate.first.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string user = lock_owner(candidate.first, candidate.second);
        if (user.empty()) user = "an unknown user";
        const std::string message = "the workbook " + target + " is open in an office program (lock file " +
                                    candidate.first + ", held by " + user +
                                    "): close it there first; nothing was written";
        Ref text = check(PyUnicode_DecodeFSDefaultAndSize(message.data(), (Py_ssize_t)message.size()));
        Ref error = call(PyExc_PermissionError, integer(EACCES), text);
        Ref name = check(PyUnicode_DecodeFSDefaultAndSize(candidate.first.data(), (Py_ssize_t)candidate.first.size()));
        setattr(error, check(PyUnicode_InternFromString("filename")), name);
        compat::error_raise(error.release());
        raise();
    }
}

// An advisory lock on the workbook file, held while a save reads, patches
// and replaces it: a second save waits, then reads what the first wrote.
// The file is replaced by a rename, so the lock is taken again when the path
// names another file once it is held.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;  // nothing to lock: the save reports what is wrong
            int done;
            Py_BEGIN_ALLOW_THREADS
            do {
                done = ::flock(fd, LOCK_EX);
            } while (done != 0 && errno == EINTR);
            Py_END_ALLOW_THREADS
            struct stat held, named;
            if (done != 0 || ::fstat(fd, &held) != 0) {
                ::close(fd);
                return;  // a file system without locks: saved unlocked
            }
            if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
                fd_ = fd;
                return;
            }
            ::close(fd);
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// --- the module's own writer ---------------------------------------------------

// UserWarning naming the pivot tables whose cache a save marked for refreshing.
void warn_pivots(const Call& c, const std::string& shown, const std::vector<std::string>& pivots) {
    std::string names;
    for (const std::string& p : pivots) names += (names.empty() ? "" : ", ") + p;
    const std::string message = shown + ": pivot tables over changed cells are refreshed when the workbook is next "
                                         "opened in an office program, until then they show the figures before this "
                                         "save: " + names;
    Ref text = check(PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t)message.size()));
    Ref warning = call(PyExc_UserWarning, text);
    Ref warnings = check(PyImport_Import(c.n().mod_warnings));
    call_method(warnings, c.n().warn, warning);
}

enum class Native { done, not_taken };

// The save by the module's own writer: the file's package patched where the
// tables change it, through a temporary file beside it that replaces it in
// one step. not_taken (nothing written) when a table cannot be written this
// way or the package is one the writer does not patch; the library's path
// then saves.
Native native_save(const Call& c, PyObject* bookname, PyObject* sheets) {
    const Names& n = c.n();
    Ref path = xl::path_text(bookname);
    if (!path) return Native::not_taken;
    const Os os(c);
    Ref target = call(getattr(os.path, n.realpath), path);
    const Existing existing = stat_of(os, target);
    if (existing.mode == -1 || !S_ISREG(existing.mode)) return Native::not_taken;
    const std::string shown = utf8(Ref(str(bookname)));

    std::unique_ptr<pkg::Package> package;
    std::unique_ptr<pkg::BookWriter> writer;
    if (!cpython::open_for_writer(target, shown, package, writer)) return Native::not_taken;
    pkg::BookWriter::Outcome outcome;
    const bool taken = writer->plan(
        [&] {
            Ref it = check(PyObject_GetIter(sheets));
            while (Ref table = Ref::steal(PyIter_Next(it)))
                if (!save_into_package(c, table, *writer, package->date1904)) return false;
            if (PyErr_Occurred()) raise();
            return true;
        },
        outcome);
    if (!taken) return Native::not_taken;
    // Said before the file is written: a warning made an error refuses the save.
    if (!outcome.pivot_tables.empty()) warn_pivots(c, shown, outcome.pivot_tables);
    warn_not_recomputed(c, shown, outcome.recomputed);
    if (outcome.changed) {
        check_writable(os, target);
        Ref temp, fd;
        create_temp(os, target, existing.mode & 07777, temp, fd);
        auto clean_up = [&] {
            PendingError pending;
            if (fd) ignoring_errors([&] { call(os.fn(n.close), fd); });
            ignoring_errors([&] { call(os.fn(n.unlink), temp); });
        };
        try {
            take_over(os, fd, existing);
            {
                cpython::ZlibDeflater deflater;
                zip::FileSink sink(cpython::file_system_path(temp));
                pkg::ZipWriter out(sink, deflater);
                writer->write(out);
                sink.close();
            }
            package->close();
            call(os.fn(n.fsync), fd);
            call(os.fn(n.close), fd);
            fd.reset();
            call(os.fn(n.replace), temp, target);
        } catch (const pkg::Unpatchable&) {
            clean_up();
            return Native::not_taken;
        } catch (...) {
            clean_up();
            throw;
        }
    }
    return Native::done;
}

// Whether the module's own writer may save: the library's own load_workbook
// is bound in the module, and every loaded table's save is the module's own.
bool own_writer_applies(const Call& c, PyObject* sheets) {
    if (!xl::library_open_bound(c)) return false;
    Ref it = check(PyObject_GetIter(sheets));
    while (Ref table = Ref::steal(PyIter_Next(it)))
        if (!is_own_save(c, table)) return false;
    if (PyErr_Occurred()) raise();
    return true;
}

// save(self)
Ref book_save(const Call& c, const SaveArgs& a) {
    const Names& n = c.n();
    PyObject* self = a.self;
    Ref bookname = getattr(self, n.bookname);
    std::unique_ptr<FileLock> lock;
    if (Ref path = xl::path_text(bookname)) {
        const Os os(c);
        Ref target = call(getattr(os.path, n.realpath), path);
        const std::string file = cpython::file_system_path(target);
        refuse_if_open_elsewhere(file);
        lock.reset(new FileLock(file));
    }
    Ref sheets = getattr(self, n.book_sheets);
    if (own_writer_applies(c, sheets) && native_save(c, bookname, sheets) == Native::done) return none();
    return library_book_save(c, self, std::move(bookname));
}

// The save through the library: the file opened editable, each table
// written into the workbook object, the workbook stored and repaired.
Ref library_book_save(const Call& c, PyObject* self, Ref bookname) {
    const Names& n = c.n();
    std::unique_ptr<pkg::Package> source = open_package(bookname);
    Ref book;
    bool rich_text = false;
    {
        xl::LibraryWarnings quiet(c);
        book = xl::open_editable(c, bookname, source.get(), rich_text);
        quiet.finish();
    }
    try {
        write_tables(c, getattr(self, n.book_sheets), book);
        Ref target = getattr(self, n.bookname);
        // The workbook was read from the file it is stored into (unless the
        // name changed meanwhile), whose package then tells what to keep.
        if (target.get() != bookname.get() && !eq(target, bookname)) source.reset();
        else if (!source) source = open_package(bookname);
        store(c, book, target, source.get(), rich_text);
    } catch (...) {
        xl::close_editable(c, book);
        throw;
    }
    xl::close_editable(c, book);
    return none();
}

// A table cell whose formula a change feeds, computed again: save_as writes
// this value where the load read the stale stored result.
struct RecomputedCell {
    Ref title;      // the table's sheet title
    Ref name;       // the parameter of the row
    int column;     // 1-based
    Ref value;      // as the cell would read it
};

// save_as writes each loaded table's values as numbers into a new workbook.
// A value that a load read as the stored result of a formula fed by a cell
// the caller changed since would be written stale: what the in-place save
// of the same tables computes for it is written instead, and where it
// cannot be computed the save is refused, naming the cell. What the
// in-place save would change is worked out on the file the book was loaded
// from; where that cannot be (no such file, a table the in-place save
// refuses) there is nothing to compare with and nothing is changed.
std::vector<RecomputedCell> recomputed_table_cells(const Call& c, PyObject* bookname, PyObject* sheets) {
    std::vector<RecomputedCell> out;
    Ref path = xl::path_text(bookname);
    if (!path) return out;
    std::unique_ptr<pkg::Package> package;
    std::unique_ptr<pkg::BookWriter> writer;
    std::vector<std::pair<int, Ref>> loaded;  // sheet position, table
    pkg::BookWriter::Outcome outcome;
    try {
        package = cpython::open_package(path, utf8(Ref(str(bookname))));
        writer.reset(new pkg::BookWriter(*package));
        Ref it = check(PyObject_GetIter(sheets));
        while (Ref table = Ref::steal(PyIter_Next(it))) {
            if (!save_into_package(c, table, *writer, package->date1904)) return out;
            Ref title = getattr(table, c.n().sheet_name_attr);
            if (PyUnicode_CheckExact(title.get())) loaded.emplace_back(writer->sheet_index(utf8(title)), table.copy());
        }
        if (PyErr_Occurred()) raise();
        outcome = writer->prepare();
    } catch (const pkg::Error&) {
        return out;
    } catch (const pkg::Unpatchable&) {
        return out;
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return out;
    }
    for (const pkg::BookWriter::Recomputed& f : outcome.recomputed) {
        if (f.column > 7) continue;
        for (const auto& table : loaded) {
            if (table.first != f.sheet) continue;
            sheet::LoadRecord record;
            if (!sheet::find_load_record(c, table.second, record) || !eq(record.title, getattr(table.second, c.n().sheet_name_attr)))
                continue;
            PyObject *name, *entry;
            Py_ssize_t pos = 0;
            while (PyDict_Next(record.entries, &pos, &name, &entry)) {
                const Py_ssize_t row = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, sheet::kRow));
                if (row != (Py_ssize_t)f.row) continue;
                if (f.result.computed) {
                    out.push_back(RecomputedCell{record.title.copy(), Ref::borrow(name), (int)f.column,
                                                 cpython::stored_content(f.result.kind, f.result.value)});
                    continue;
                }
                const std::string cell = pkg::cell_name(pkg::key(f.row, f.column));
                Ref label = sheet::title_in_reference(record.title);
                Ref message = check(PyUnicode_FromFormat(
                    "%U!%s (parameter %S): its value is the stored result of the formula =%s, which reads a cell "
                    "changed since the load and cannot be computed again here (%s); save_as would write it as a "
                    "stale number (save() keeps the formula); nothing was written",
                    label.get(), cell.c_str(), name, f.formula.c_str(), f.result.reason.c_str()));
                PyErr_SetObject(PyExc_ValueError, message);
                raise();
            }
        }
    }
    return out;
}

// Writes each recomputed value into the row of its parameter in the new workbook.
void write_recomputed(const Call& c, PyObject* book, const std::vector<RecomputedCell>& cells) {
    for (const RecomputedCell& r : cells) {
        if (!xl::has_sheet(c, book, r.title)) continue;
        xl::SheetWriter sheet(c, xl::sheet(c, book, r.title));
        const Py_ssize_t last = sheet.max_row();
        for (Py_ssize_t row : sheet.rows_with_cell(layout::kName, layout::kFirstRow, last)) {
            Ref name = sheet.read(row, layout::kName);
            if (name && name.get() != Py_None && eq(name, r.name)) {
                sheet.write(row, r.column, r.value);
                break;
            }
        }
    }
}

// save_as(self, book_name)
Ref book_save_as(const Call& c, const SaveAsArgs& a) {
    const Names& n = c.n();
    PyObject* self = a.self;
    Ref sheets = getattr(self, n.book_sheets);
    const std::vector<RecomputedCell> recomputed = recomputed_table_cells(c, Ref(getattr(self, n.bookname)), sheets);
    Ref book = xl::new_workbook(c);
    const Py_ssize_t count = PyObject_Length(sheets);
    if (count < 0) raise();
    if (count > 0) xl::remove_active_sheet(c, book);
    write_tables(c, sheets, book);
    write_recomputed(c, book, recomputed);
    store(c, book, a.book_name, nullptr, true);
    return none();
}

}  // namespace

TP_MEMBER(kBookSave, book_members, 190,
          method<SaveArgs, book_save>("save", "(self)"));
TP_MEMBER(kBookSaveAs, book_members, 200,
          method<SaveAsArgs, book_save_as>("save_as", "(self, book_name)"));

}  // namespace tp
