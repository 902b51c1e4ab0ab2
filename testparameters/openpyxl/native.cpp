// Reading a workbook natively (library.hpp): the package room's values
// reader, the library's open of the package copy, the cells made into the
// objects the library's reader makes, and the hand-over to the library.
#include "openpyxl/library.hpp"

#include "cpython/expat.hpp"
#include "cpython/package.hpp"
#include "cpython/zlib.hpp"
#include "package/values_book.hpp"
#include "sheet/layout.hpp"

#include <cstring>
#include <memory>
#include <unordered_map>

namespace tp::xl {
namespace {

namespace values = pkg::values;

// What the library's open made of a package copy.
struct Opened {
    struct Sheet {
        std::string title;
        bool chart = false;
        std::string part;
    };
    std::vector<Sheet> sheets;
    std::vector<char> dates, durations;  // by style index
    bool mac1904 = false;
};

// The verdicts on package copies and on the documents of a sheet's other
// elements, for the process: the same bytes open the same way. No Python
// object is kept, so that they outlive any module object. Bounded: a full
// table starts anew.
template <class V>
class Verdicts {
public:
    const V* find(const std::string& key) const {
        auto it = table_.find(key);
        return it == table_.end() ? nullptr : &it->second;
    }
    void keep(const std::string& key, V verdict) {
        if (key.size() > kLargest) return;
        if (table_.size() >= kEntries) table_.clear();
        table_.emplace(key, std::move(verdict));
    }

private:
    static constexpr size_t kEntries = 64;
    static constexpr size_t kLargest = 8u << 20;
    std::unordered_map<std::string, V> table_;
};

Verdicts<std::shared_ptr<const Opened>>& opened_verdicts() {
    static auto* table = new Verdicts<std::shared_ptr<const Opened>>();
    return *table;
}
Verdicts<bool>& document_verdicts() {
    static auto* table = new Verdicts<bool>();
    return *table;
}

// Records the warnings raised while it lives, under the filters in force
// (warnings.catch_warnings(record=True)): a warning that the filters would
// show is recorded, one they make an error is raised.
class Recording {
public:
    explicit Recording(const Call& c) : c_(c) {
        Ref warnings = check(PyImport_Import(c.n().mod_warnings));
        manager_ = call_kw(getattr(warnings, c.n().catch_warnings), {Py_True}, c.st.kw_record);
        log_ = call_method(manager_, c.n().enter);
    }
    ~Recording() {
        if (!manager_) return;
        PendingError pending;
        PyObject* r = PyObject_CallMethodObjArgs(manager_, c_.n().exit, Py_None, Py_None, Py_None, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    // Ends the recording: whether anything was recorded.
    bool finish() {
        Ref manager = std::move(manager_);
        PyObject* r = PyObject_CallMethodObjArgs(manager, c_.n().exit, Py_None, Py_None, Py_None, nullptr);
        if (!r) raise();
        Py_DECREF(r);
        return PyList_Check(log_.get()) && PyList_GET_SIZE(log_.get()) > 0;
    }

private:
    const Call& c_;
    Ref manager_, log_;
};

// Runs `body`; false when it raised an Exception (cleared), which means the
// library fails where the body called it. Anything else goes on.
template <class Body>
bool library_succeeds(Body&& body) {
    try {
        return body();
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return false;
    }
}

Ref bytes_io(const Call& c, const std::string& data) {
    Ref io = check(PyImport_Import(c.n().mod_io));
    Ref bytes = check(PyBytes_FromStringAndSize(data.data(), (Py_ssize_t)data.size()));
    return call(getattr(io, c.n().BytesIO), bytes);
}

std::vector<char> style_flags(PyObject* styles) {
    std::vector<char> flags;
    Ref it = check(PyObject_GetIter(styles));
    while (Ref item = Ref::steal(PyIter_Next(it))) {
        const long i = PyLong_AsLong(item);
        if (i == -1 && PyErr_Occurred()) raise();
        if (i < 0 || i > (1L << 24)) continue;
        if ((size_t)i >= flags.size()) flags.resize((size_t)i + 1, 0);
        flags[(size_t)i] = 1;
    }
    if (PyErr_Occurred()) raise();
    return flags;
}

// The library's read-only open of the package copy of `book`, or null when
// it fails or warns.
std::shared_ptr<const Opened> open_copy(const Call& c, values::Book& book) {
    const auto entries = book.probe_entries();
    const std::string key = values::Book::probe_key(entries);
    if (const auto* known = opened_verdicts().find(key)) return *known;
    const Names& n = c.n();
    auto opened = std::make_shared<Opened>();
    const bool ok = library_succeeds([&] {
        Ref buffer = bytes_io(c, values::Book::probe_archive(entries));
        Ref book;
        {
            Recording recording(c);
            book = call_kw(c.global(n.load_workbook), {buffer, Py_True, Py_True}, c.st.kw_load);
            if (recording.finish()) {
                call_method(book, n.close);
                return false;
            }
        }
        Ref sheets = getattr(book, n.sheets_attr);
        Ref it = check(PyObject_GetIter(sheets));
        while (Ref sheet = Ref::steal(PyIter_Next(it))) {
            Opened::Sheet s;
            Ref title = getattr(sheet, n.title);
            if (!PyUnicode_CheckExact(title.get())) return false;
            s.title = utf8(title);
            s.chart = !is_exactly(c, sheet, Lib::ReadOnlyWorksheet);
            if (!s.chart) {
                Ref part = getattr(sheet, n.worksheet_path);
                if (!PyUnicode_CheckExact(part.get())) return false;
                s.part = utf8(part);
            }
            opened->sheets.push_back(std::move(s));
        }
        if (PyErr_Occurred()) raise();
        opened->dates = style_flags(getattr(book, n.date_formats));
        opened->durations = style_flags(getattr(book, n.timedelta_formats));
        Ref datetimes = check(PyImport_Import(n.mod_xl_datetime));
        opened->mac1904 = eq(getattr(book, n.epoch), getattr(datetimes, n.mac_epoch));
        call_method(book, n.close);
        return true;
    });
    std::shared_ptr<const Opened> verdict = ok ? std::shared_ptr<const Opened>(opened) : nullptr;
    opened_verdicts().keep(key, verdict);
    return verdict;
}

// Whether the library's worksheet parser takes the elements of `document`
// (a sheet's root with its elements outside the sheet data) without an
// error or a warning.
bool document_taken(const Call& c, const std::string& document) {
    if (document.empty()) return true;
    if (const bool* known = document_verdicts().find(document)) return *known;
    const Names& n = c.n();
    const bool ok = library_succeeds([&] {
        Ref reader = check(PyImport_Import(n.mod_sheet_reader));
        Ref buffer = bytes_io(c, document);
        Ref strings = check(PyList_New(0));
        Ref kw = tuple_of({n.data_only});
        Ref parser = call_kw(getattr(reader, n.WorkSheetParser), {buffer, strings, Py_True}, kw);
        Recording recording(c);
        Ref rows = check(PySequence_List(call_method(parser, n.parse)));
        return !recording.finish();
    });
    document_verdicts().keep(document, ok);
    return ok;
}

// Whether the library's read-only reader passes the workbook's duration
// formats to its parser (openpyxl 3.1 does; 3.0 reads them as dates).
bool reader_passes_durations(const Call& c) {
    // The same for the process: openpyxl is imported once.
    static int known = -1;
    if (known >= 0) return known == 1;
    Ref module = check(PyImport_Import(c.n().mod_read_only));
    Ref cls = getattr(module, c.n().ReadOnlyWorksheet);
    Ref fn = getattr(cls, c.n().cells_by_row);
    Ref code = getattr_opt(fn, c.n().code);
    if (!code) return true;  // not a Python function: taken for the newer reader
    Ref names = getattr_opt(code, c.n().co_names);
    const bool passes = names && check_status(PySequence_Contains(names, c.n().timedelta_formats)) == 1;
    known = passes ? 1 : 0;
    return passes;
}

const char kCapsule[] = "orv_testparameters.native_book";

struct NativeBook {
    std::unique_ptr<values::Book> book;
    std::shared_ptr<const Opened> opened;
    Ref bookname;
    Ref titles;  // list: book.sheetnames
    // the shared strings: read here (text, made into str once asked for),
    // or read by the library (a list)
    std::vector<std::string> strings;
    std::vector<Ref> string_objects;
    Ref library_strings;
    size_t string_count = 0;
    Ref epoch, from_excel;
    bool durations = true;
};

void free_native(PyObject* capsule) {
    delete static_cast<NativeBook*>(PyCapsule_GetPointer(capsule, kCapsule));
}

NativeBook& native(PyObject* book) {
    auto* nb = static_cast<NativeBook*>(PyCapsule_GetPointer(book, kCapsule));
    if (!nb) raise();
    return *nb;
}

// The library's rule for a supported file name: its extension, lowered.
bool supported_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t start = base.find_first_not_of('.');
    if (start == std::string::npos) return false;
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot < start) return false;
    std::string ext = base.substr(dot);
    for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch + 32);
    return ext == ".xlsx" || ext == ".xlsm" || ext == ".xltx" || ext == ".xltm";
}

// Thrown by the feed: the load's table has ended, or the library must read
// on from the batch being read.
struct Ended {};
struct HandOver {};

// The cells of a row read natively: objects of the interpreter's own types.
struct Made final : RowCells {
    PyObject* const* cells;
    explicit Made(PyObject* const* c) : cells(c) {}
    Ref value(int column) override { return Ref::borrow(cells[column - 1]); }
    bool from_library() const override { return true; }
};

// The rows of the values reader, made into the library's objects and handed
// to the load in the batches of a Rows pass (1, 2, 4, ... 64 rows): a batch
// goes to the load only once all of it has been read and converted.
class Feed final : public values::Sink {
public:
    Feed(const Call& c, NativeBook& nb, RowTaker& taker) : c_(c), nb_(nb), taker_(taker) {}

    uint64_t delivered = 0;  // rows handed to the load: where the current batch starts
    uint64_t batch = 1;      // the current batch's size

    void leading(const std::string& document) override {
        if (!document_taken(c_, document)) throw HandOver{};
    }
    void trailing(const std::string& document) override {
        if (!document_taken(c_, document)) throw HandOver{};
    }
    void row(values::Row& row) override {
        Item item;
        for (int i = 0; i < values::kColumns; ++i) item.cells[i] = value(row.cells[i]);
        for (const auto& dated : row.dated_beyond) date(number(dated.first), dated.second);
        items_.push_back(std::move(item));
        if (++in_batch_ == batch) deliver();
    }
    void empty_rows(uint64_t count) override {
        while (count) {
            const uint64_t take = std::min<uint64_t>(count, batch - in_batch_);
            Item item;
            item.empty = take;
            items_.push_back(std::move(item));
            in_batch_ += take;
            count -= take;
            if (in_batch_ == batch) deliver();
        }
    }
    // The part has ended: the last batch goes too.
    void finish() { deliver(); }

private:
    struct Item {
        uint64_t empty = 0;  // that many empty rows, or a row (0)
        Ref cells[values::kColumns];
    };

    void deliver() {
        // A signal (an interrupt) is taken here, between batches, as the
        // library's reader would take it while it reads them.
        if (PyErr_CheckSignals() < 0) raise();
        // The batch is taken out first (keeping both vectors' room): the
        // load may end it, and what it did not take is dropped.
        std::vector<Item>& items = delivering_;
        items.clear();
        items.swap(items_);
        const uint64_t first = delivered;
        delivered += in_batch_;
        in_batch_ = 0;
        if (batch < 64) batch *= 2;
        Py_ssize_t at = (Py_ssize_t)(layout::kFirstRow + first);
        for (Item& item : items) {
            if (item.empty) {
                PyObject* const none[7] = {Py_None, Py_None, Py_None, Py_None, Py_None, Py_None, Py_None};
                Made empty(none);
                for (uint64_t i = 0; i < item.empty; ++i, ++at)
                    if (!taker_.take(at, empty)) throw Ended{};
                continue;
            }
            PyObject* const cells[7] = {item.cells[0].get(), item.cells[1].get(), item.cells[2].get(),
                                        item.cells[3].get(), item.cells[4].get(), item.cells[5].get(),
                                        item.cells[6].get()};
            Made made(cells);
            if (!taker_.take(at++, made)) throw Ended{};
        }
    }

    static Ref number(const std::string& text) {
        // Up to 18 digits (and a sign) fit a long long: read directly, as int() reads them.
        if (text.size() <= 18) {
            const char* p = text.c_str();
            const bool negative = *p == '-';
            if (*p == '-' || *p == '+') ++p;
            long long v = 0;
            const char* digits = p;
            for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
            if (!*p && p != digits) return check(PyLong_FromLongLong(negative ? -v : v));
        }
        if (text.find_first_of(".eE") != std::string::npos) {
            const double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) raise();
            return check(PyFloat_FromDouble(d));
        }
        return check(PyLong_FromString(text.c_str(), nullptr, 10));
    }

    // from_excel(value, epoch, timedelta=...) as the library's parser calls
    // it; a failure there makes the library warn: its batch is its own.
    Ref date(Ref serial, uint32_t style) {
        const auto& durations = nb_.opened->durations;
        const bool duration = nb_.durations && style < durations.size() && durations[style];
        Ref kw = tuple_of({c_.n().timedelta});
        Ref result;
        if (!library_succeeds([&] {
                result = call_kw(nb_.from_excel, {serial, nb_.epoch, duration ? Py_True : Py_False}, kw);
                return true;
            }))
            throw HandOver{};
        return result;
    }

    Ref value(values::Value& v) {
        switch (v.kind) {
        case values::Kind::empty: return none();
        case values::Kind::boolean: return boolean(v.truth);
        case values::Kind::text:
            return check(PyUnicode_DecodeUTF8(v.text.data(), (Py_ssize_t)v.text.size(), nullptr));
        case values::Kind::shared: {
            if (nb_.library_strings) return Ref::borrow(PyList_GET_ITEM(nb_.library_strings.get(), v.index));
            Ref& s = nb_.string_objects[v.index];
            if (!s) {
                const std::string& t = nb_.strings[v.index];
                s = check(PyUnicode_DecodeUTF8(t.data(), (Py_ssize_t)t.size(), nullptr));
            }
            return s.copy();
        }
        case values::Kind::number: {
            Ref n = number(v.text);
            const auto& dates = nb_.opened->dates;
            if (v.style < dates.size() && dates[v.style]) return date(std::move(n), v.style);
            return n;
        }
        }
        return none();
    }

    const Call& c_;
    NativeBook& nb_;
    RowTaker& taker_;
    std::vector<Item> items_, delivering_;
    uint64_t in_batch_ = 0;
};

// The rows from `resume` on, read by the library.
void library_rest(const Call& c, NativeBook& nb, PyObject* title, uint64_t resume, uint64_t batch, RowTaker& taker) {
    Ref bookname = nb.bookname.copy();
    Ref book = open_read_only(c, bookname);
    try {
        Ref sheet_obj = sheet(c, book, title);
        Rows rows(c, sheet_obj, layout::kFirstRow, layout::kColumns, (Py_ssize_t)resume, (size_t)batch);
        take_rows(rows, taker);
    } catch (...) {
        close_read_only_keeping_error(c, book, bookname);
        throw;
    }
    close_read_only_after_load(c, book, bookname);
}

}  // namespace

bool library_opens(const Call& c) {
    Ref module = check(PyImport_Import(c.n().mod_reader_excel));
    Ref own = getattr_opt(module, c.n().load_workbook);
    return own && c.global(c.n().load_workbook).get() == own.get();
}

bool is_native(PyObject* book) { return PyCapsule_CheckExact(book) && PyCapsule_IsValid(book, kCapsule); }

Ref open_native(const Call& c, PyObject* bookname) {
    if (!PyUnicode_CheckExact(bookname)) return Ref();
    const Names& n = c.n();
    auto nb = std::make_unique<NativeBook>();
    const bool ok = library_succeeds([&] {
        const std::string path = cpython::file_system_path(bookname);
        if (!supported_name(path)) return false;
        try {
            nb->book.reset(new values::Book(std::unique_ptr<zip::Source>(new zip::FileSource(path)),
                                            std::unique_ptr<zip::Inflater>(new cpython::ZlibInflater()),
                                            cpython::expat_table()));
            nb->opened = open_copy(c, *nb->book);
            if (!nb->opened) return false;
            if (!nb->book->strings_part().empty() && !nb->book->read_strings(nb->strings)) {
                const std::string data = nb->book->bytes(nb->book->strings_part());
                Ref strings = check(PyImport_Import(n.mod_strings));
                Ref table = call(getattr(strings, n.read_string_table), bytes_io(c, data));
                nb->library_strings = check(PySequence_List(table));
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nb->library_strings.get()); ++i)
                    if (!PyUnicode_Check(PyList_GET_ITEM(nb->library_strings.get(), i))) return false;
            }
        } catch (const std::exception&) {
            return false;  // the package room's complaint (pkg::Error), or memory
        }
        nb->string_count = nb->library_strings ? (size_t)PyList_GET_SIZE(nb->library_strings.get()) : nb->strings.size();
        nb->string_objects.resize(nb->strings.size());
        nb->titles = check(PyList_New(0));
        for (const Opened::Sheet& s : nb->opened->sheets) {
            Ref title = check(PyUnicode_DecodeUTF8(s.title.data(), (Py_ssize_t)s.title.size(), nullptr));
            check_status(PyList_Append(nb->titles, title));
        }
        Ref datetimes = check(PyImport_Import(n.mod_xl_datetime));
        nb->epoch = getattr(datetimes, nb->opened->mac1904 ? n.mac_epoch : n.windows_epoch);
        Ref reader = check(PyImport_Import(n.mod_sheet_reader));
        nb->from_excel = getattr(reader, n.from_excel);
        nb->durations = reader_passes_durations(c);
        nb->bookname = Ref::borrow(bookname);
        return true;
    });
    if (!ok) return Ref();
    Ref capsule = check(PyCapsule_New(nb.get(), kCapsule, free_native));
    nb.release();
    return capsule;
}

bool native_has_sheet(const Call&, PyObject* book, PyObject* title) {
    return check_status(PySequence_Contains(native(book).titles, title)) != 0;
}

size_t native_sheet(const Call&, PyObject* book, PyObject* title, bool& chart) {
    NativeBook& nb = native(book);
    // The worksheets first, then the chart sheets, as the library's book[title].
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < nb.opened->sheets.size(); ++i) {
            if (nb.opened->sheets[i].chart != (pass == 1)) continue;
            Ref sheet_title = Ref::borrow(PyList_GET_ITEM(nb.titles.get(), (Py_ssize_t)i));
            if (truth(check(PyObject_RichCompare(sheet_title, title, Py_EQ)))) {
                chart = pass == 1;
                return i;
            }
        }
    raise_format(PyExc_KeyError, "Worksheet %s does not exist.", title);
}

void read_native(const Call& c, PyObject* book, size_t sheet_index, PyObject* title, RowTaker& taker) {
    NativeBook& nb = native(book);
    values::Options options;
    options.strings = (uint32_t)nb.string_count;
    options.date_styles = nb.opened->dates;
    Feed feed(c, nb, taker);
    try {
        const uint64_t stop = nb.book->read_sheet(nb.opened->sheets[sheet_index].part, options, feed);
        if (stop == values::kNoStop) {
            feed.finish();
            return;
        }
    } catch (const Ended&) {
        return;
    } catch (const HandOver&) {
    }
    library_rest(c, nb, title, feed.delivered, feed.batch, taker);
}

}  // namespace tp::xl
