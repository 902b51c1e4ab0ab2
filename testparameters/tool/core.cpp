// _testparams: the package's private extension module, through which
// the command line and the pytest plugin reach what the module knows beyond
// its tables: the sheet layout (sheet/layout.hpp) and what a sheet part
// holds besides values (formulas, error cells, merged ranges), read by the
// package room. The module orv_testparameters keeps its own namespace.
#include "cpython/cells.hpp"
#include "cpython/expat.hpp"
#include "cpython/package.hpp"
#include "package/book_writer.hpp"
#include "package/calc_model.hpp"
#include "cpython/zlib.hpp"
#include "package/package.hpp"
#include "package/values_book.hpp"
#include "pyobj/protocol.hpp"
#include "sheet/layout.hpp"
#include "sheet/reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tp::tool {
namespace {

const char* reading_name(layout::Reading r) {
    switch (r) {
        case layout::Reading::Raw: return "raw";
        case layout::Reading::Text: return "text";
        case layout::Reading::Bytes: return "bytes";
        case layout::Reading::Int: return "int";
        case layout::Reading::Float: return "float";
        case layout::Reading::Bool: return "bool";
        case layout::Reading::Eval: return "eval";
    }
    return "raw";
}

Ref utf8_text(const std::string& s) { return check(PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "replace")); }

// sheet_ref(title): the title as it stands in a reference.
PyObject* sheet_ref(PyObject*, PyObject* title) {
    return boundary([&] { return sheet::title_in_reference(title); });
}

// Item `i` of a list of table rows, each a (row number, 7 cells) pair.
Ref table_row(PyObject* rows, Py_ssize_t i) {
    Ref row = Ref::borrow(PyList_GET_ITEM(rows, i));
    if (!PyTuple_Check(row.get()) || PyTuple_GET_SIZE(row.get()) != 2 ||
        !PyTuple_Check(PyTuple_GET_ITEM(row.get(), 1)) ||
        PyTuple_GET_SIZE(PyTuple_GET_ITEM(row.get(), 1)) != layout::kColumns)
        raise(PyExc_TypeError, "rows must be (row, cells) pairs of 7 cells");
    return row;
}

// Whether a Name cell leaves its row empty: None, or blank after strip()
// (of its str() where it is no exact str).
bool empty_name(PyObject* content) {
    if (content == Py_None) return true;
    if (PyUnicode_CheckExact(content)) {
        Py_ssize_t begin = 0, end = 0;
        strip_bounds(content, begin, end);
        return begin == end;
    }
    Ref stripped = call_method(str(content), Ref(text("strip")));
    return PyUnicode_Check(stripped.get()) && PyUnicode_GET_LENGTH(stripped.get()) == 0;
}

// is_empty_name(content): whether a Name cell leaves its row empty.
PyObject* is_empty_name(PyObject*, PyObject* content) {
    return boundary([&] { return boolean(empty_name(content)); });
}

// table_extent(rows, max_empty_row=0): `rows` are a list of (row number, 7
// cells) from row 2 on, in order; gives (those of the table, whose Name cell
// is not empty, in order; the row at which the table ended, or None).
PyObject* table_extent(PyObject*, PyObject* args) {
    PyObject* rows;
    long long max_empty_row = 0;
    if (!PyArg_ParseTuple(args, "O!|L:table_extent", &PyList_Type, &rows, &max_empty_row)) return nullptr;
    return boundary([&] {
        layout::Extent extent(max_empty_row);
        Ref inside = check(PyList_New(0));
        Ref end = none();
        long long expected = layout::kFirstRow;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows); ++i) {
            Ref pair = table_row(rows, i);
            const long long row = PyLong_AsLongLong(PyTuple_GET_ITEM(pair.get(), 0));
            if (row == -1 && PyErr_Occurred()) raise();
            if (row < expected) raise(PyExc_ValueError, "rows must come in order from row 2 on");
            const bool empty = empty_name(PyTuple_GET_ITEM(PyTuple_GET_ITEM(pair.get(), 1), layout::kName - 1));
            if (!extent.take(row, empty)) {
                // The table ended at this row, or at the first missing row before it.
                end = check(PyLong_FromLongLong(row > expected ? expected : row));
                break;
            }
            expected = row + 1;
            if (!empty) check_status(PyList_Append(inside, pair));
        }
        return Ref(tuple_of({inside.get(), end.get()}));
    });
}

// scan_sheet(path, title, columns): what the sheet part of `title` holds in
// its first `columns` columns besides values, as a dict:
//   formulas: {(row, col): (text with "=", whether a result is stored)}
//   errors: {(row, col)} of cells holding an error value
//   unreadable: [(row, col)] of cells whose shared string the table lacks
//   merged: [ref] of the merged ranges
// None when the workbook has no worksheet of that title.
PyObject* scan_sheet(PyObject*, PyObject* args) {
    PyObject* path;
    PyObject* title_obj;
    int columns = layout::kColumns;
    if (!PyArg_ParseTuple(args, "OU|i:scan_sheet", &path, &title_obj, &columns)) return nullptr;
    return boundary([&] {
        Py_ssize_t size = 0;
        const char* t = PyUnicode_AsUTF8AndSize(title_obj, &size);
        if (!t) raise();
        const std::string title(t, (size_t)size);
        std::unique_ptr<pkg::Package> opened = cpython::open_package(path, std::string());
        pkg::Package& package = *opened;
        package.read_workbook();
        pkg::Sheet* sheet = nullptr;
        for (pkg::Sheet& s : package.sheets)
            if (s.title == title && !s.part.empty() && package.find(s.part)) sheet = &s;
        if (!sheet) return none();
        package.read_sheet_part(*sheet, true, (uint32_t)(columns > 0 ? columns : 0));
        Ref formulas = check(PyDict_New()), errors = check(PySet_New(nullptr));
        Ref unreadable = check(PyList_New(0)), merged = check(PyList_New(0));
        auto position = [](uint64_t key) {
            return Ref(check(Py_BuildValue("(II)", pkg::key_row(key), pkg::key_column(key))));
        };
        for (const auto& kv : sheet->cells) {
            const pkg::Cell& cell = kv.second;
            const bool error =
                cell.kind == pkg::Kind::error || (cell.kind == pkg::Kind::formula && cell.result_kind == pkg::Kind::error);
            if (error) check_status(PySet_Add(errors, position(kv.first)));
            if (cell.kind == pkg::Kind::formula && cell.formula_type != 'd' && cell.value.compare(0, 1, "\x01") != 0) {
                Ref text = utf8_text("=" + cell.value);
                Ref entry = tuple_of({text.get(), cell.has_result ? Py_True : Py_False});
                check_status(PyDict_SetItem(formulas, position(kv.first), entry));
            }
        }
        for (uint64_t key : sheet->unreadable) check_status(PyList_Append(unreadable, position(key)));
        for (const std::string& ref : sheet->merged) check_status(PyList_Append(merged, utf8_text(ref)));
        Ref out = check(PyDict_New());
        check_status(PyDict_SetItemString(out, "formulas", formulas));
        check_status(PyDict_SetItemString(out, "errors", errors));
        check_status(PyDict_SetItemString(out, "unreadable", unreadable));
        check_status(PyDict_SetItemString(out, "merged", merged));
        return out;
    });
}

namespace values = pkg::values;

// The rows of a values read as the command line keeps them: (row, 7-tuple)
// from row 1 on, every row the library's iter_rows yields; each pair a
// tuple, or an instance of `row_type` (a tuple subclass without fields of
// its own, made as tuple.__new__(row_type, pair) makes it) when given.
class RowList final : public values::Sink {
public:
    RowList(const std::vector<std::string>& strings, const std::vector<char>& kinds, PyObject* from_serial,
            bool date1904, PyTypeObject* row_type)
        : strings_(strings), objects_(strings.size()), kinds_(kinds), from_serial_(from_serial),
          date1904_(date1904), row_type_(row_type), rows_(check(PyList_New(0))) {}

    std::string leading_doc, trailing_doc;
    Ref rows() { return rows_.copy(); }

    void leading(const std::string& d) override { leading_doc = d; }
    void trailing(const std::string& d) override { trailing_doc = d; }
    void empty_rows(uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i) {
            Ref cells = check(PyTuple_New(layout::kColumns));
            for (int c = 0; c < layout::kColumns; ++c) PyTuple_SET_ITEM(cells.get(), c, none().release());
            append(std::move(cells));
        }
    }
    void row(values::Row& row) override {
        Ref cells = check(PyTuple_New(layout::kColumns));
        for (int c = 0; c < layout::kColumns; ++c) PyTuple_SET_ITEM(cells.get(), c, value(row.cells[c]).release());
        for (const auto& dated : row.dated_beyond) convert(number(dated.first), dated.second);
        append(std::move(cells));
    }

private:
    void append(Ref cells) {
        Ref number_obj = check(PyLong_FromUnsignedLongLong(++count_));
        Ref pair = check(row_type_ ? row_type_->tp_alloc(row_type_, 2) : PyTuple_New(2));
        PyTuple_SET_ITEM(pair.get(), 0, number_obj.release());
        PyTuple_SET_ITEM(pair.get(), 1, cells.release());
        check_status(PyList_Append(rows_, pair));
    }
    static Ref number(const std::string& text) {
        if (text.find_first_of(".eE") != std::string::npos) {
            const double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) raise();
            return check(PyFloat_FromDouble(d));
        }
        return check(PyLong_FromString(text.c_str(), nullptr, 10));
    }
    Ref convert(Ref serial, uint32_t style) {
        const bool duration = style < kinds_.size() && kinds_[style] == 2;
        return call(from_serial_, serial, duration ? Py_True : Py_False, date1904_ ? Py_True : Py_False);
    }
    Ref value(values::Value& v) {
        switch (v.kind) {
        case values::Kind::empty: return none();
        case values::Kind::boolean: return boolean(v.truth);
        case values::Kind::text: return check(PyUnicode_DecodeUTF8(v.text.data(), (Py_ssize_t)v.text.size(), nullptr));
        case values::Kind::shared: {
            Ref& s = objects_[v.index];
            if (!s) s = utf8_text(strings_[v.index]);
            return s.copy();
        }
        case values::Kind::number: {
            Ref n = number(v.text);
            if (v.style < kinds_.size() && kinds_[v.style]) return convert(std::move(n), v.style);
            return n;
        }
        }
        return none();
    }

    const std::vector<std::string>& strings_;
    std::vector<Ref> objects_;
    const std::vector<char>& kinds_;
    PyObject* from_serial_;
    bool date1904_;
    PyTypeObject* row_type_;
    Ref rows_;
    uint64_t count_ = 0;
};

// read_values(path, title, date_kind, from_serial, row_type=None): the rows
// of the worksheet `title` as the library's read-only reader yields them
// (from row 1, columns A to G) and what its first seven columns hold besides
// values, in one pass of the package room's values reader, as a dict:
//   rows: [(row, (A..G))] (row_type instances when given),
//   formulas: {(row, col): (text with "=", whether a result is stored)},
//   errors: {(row, col)}, merged: [ref],
//   leading, trailing: documents of the sheet's elements around its data,
//   part: the sheet's part, iso_dates: whether a cell of it is t="d"
// date_kind(numFmtId, code or None) says whether a cell style's number
// format makes dates (1), durations (2) or neither (0); from_serial(value,
// duration, date1904) converts a serial. None when the workbook has no
// worksheet of that title, or holds anything the reader does not read as
// the library does (the caller reads it with the library then).
PyObject* read_values(PyObject*, PyObject* args) {
    PyObject *path, *title_obj, *date_kind, *from_serial, *row_type = Py_None;
    if (!PyArg_ParseTuple(args, "OUOO|O:read_values", &path, &title_obj, &date_kind, &from_serial, &row_type))
        return nullptr;
    return boundary([&]() -> Ref {
        PyTypeObject* pair_type = nullptr;
        if (row_type != Py_None) {
            pair_type = reinterpret_cast<PyTypeObject*>(row_type);
            if (!PyType_Check(row_type) || !PyType_IsSubtype(pair_type, &PyTuple_Type) ||
                pair_type->tp_basicsize != PyTuple_Type.tp_basicsize ||
                pair_type->tp_itemsize != PyTuple_Type.tp_itemsize || pair_type->tp_dictoffset != 0)
                raise(PyExc_TypeError, "row_type must be a tuple subclass without fields of its own");
        }
        Py_ssize_t size = 0;
        const char* t = PyUnicode_AsUTF8AndSize(title_obj, &size);
        if (!t) raise();
        const std::string title(t, (size_t)size);
        const std::string file = cpython::file_system_path(path);
        try {
            values::Book book(std::unique_ptr<zip::Source>(new zip::FileSource(file)),
                              std::unique_ptr<zip::Inflater>(new cpython::ZlibInflater()), cpython::expat_table());
            bool date1904 = false;
            std::string part;
            for (const auto& s : book.sheets(date1904))
                if (s.title == title && !s.chart) {
                    part = s.part;
                    break;
                }
            if (part.empty()) return none();
            // The kind of each cell style: the last custom code of its id, or the built-in one.
            const values::Book::Formats formats = book.formats();
            std::vector<char> kinds(formats.style_ids.size(), 0);
            for (size_t i = 0; i < formats.style_ids.size(); ++i) {
                const uint32_t id = formats.style_ids[i];
                const std::string* code = nullptr;
                for (const auto& custom : formats.custom)
                    if (custom.first == id) code = &custom.second;
                Ref id_obj = check(PyLong_FromUnsignedLong(id));
                Ref code_obj = code ? utf8_text(*code) : none();
                const long kind = PyLong_AsLong(call(date_kind, id_obj, code_obj));
                if (kind == -1 && PyErr_Occurred()) raise();
                kinds[i] = (char)kind;
            }
            std::vector<std::string> strings;
            if (!book.strings_part().empty() && !book.read_strings(strings)) return none();
            values::Extras extras;
            values::Options options;
            options.first_row = 1;
            options.extras = &extras;
            options.strings = (uint32_t)strings.size();
            for (char k : kinds) options.date_styles.push_back(k != 0);
            RowList rows(strings, kinds, from_serial, date1904, pair_type);
            if (book.read_sheet(part, options, rows) != values::kNoStop) return none();
            Ref formulas = check(PyDict_New()), errors = check(PySet_New(nullptr)), merged = check(PyList_New(0));
            auto position = [](uint64_t row, uint32_t col) {
                return Ref(check(Py_BuildValue("(KI)", (unsigned long long)row, col)));
            };
            for (const auto& f : extras.formulas) {
                if (!f.known) continue;
                Ref text = utf8_text("=" + f.text);
                Ref entry = tuple_of({text.get(), f.has_result ? Py_True : Py_False});
                check_status(PyDict_SetItem(formulas, position(f.row, f.column), entry));
            }
            for (const auto& e : extras.errors) check_status(PySet_Add(errors, position(e.first, e.second)));
            for (const std::string& ref : extras.merged) check_status(PyList_Append(merged, utf8_text(ref)));
            Ref out = check(PyDict_New());
            check_status(PyDict_SetItemString(out, "rows", rows.rows()));
            check_status(PyDict_SetItemString(out, "formulas", formulas));
            check_status(PyDict_SetItemString(out, "errors", errors));
            check_status(PyDict_SetItemString(out, "merged", merged));
            check_status(PyDict_SetItemString(out, "leading", utf8_text(rows.leading_doc)));
            check_status(PyDict_SetItemString(out, "trailing", utf8_text(rows.trailing_doc)));
            check_status(PyDict_SetItemString(out, "part", utf8_text(part)));
            check_status(PyDict_SetItemString(out, "iso_dates", boolean(extras.iso_dates)));
            return out;
        } catch (const std::exception&) {
            return none();  // the package room's complaint: the library's reading tells the caller
        }
    });
}

// sheet_titles(path): ([worksheet titles], [chart sheet titles]) in the
// workbook's order, as the library lists them; None where the reader cannot
// tell as the library would.
PyObject* sheet_titles(PyObject*, PyObject* path) {
    return boundary([&]() -> Ref {
        const std::string file = cpython::file_system_path(path);
        try {
            values::Book book(std::unique_ptr<zip::Source>(new zip::FileSource(file)),
                              std::unique_ptr<zip::Inflater>(new cpython::ZlibInflater()), cpython::expat_table());
            bool date1904 = false;
            Ref worksheets = check(PyList_New(0)), charts = check(PyList_New(0));
            for (const auto& s : book.sheets(date1904))
                check_status(PyList_Append(s.chart ? charts.get() : worksheets.get(), utf8_text(s.title)));
            return tuple_of({worksheets.get(), charts.get()});
        } catch (const std::exception&) {
            return none();
        }
    });
}

// What a value is, as the command line shows it: a number, a text, TRUE or
// FALSE, an error.
Ref shown(const calc::Value& v) {
    switch (v.kind) {
        case calc::Value::Kind::number: return utf8_text(calc::number_text(v.number));
        case calc::Value::Kind::text: return utf8_text("\"" + v.text + "\"");
        case calc::Value::Kind::boolean: return text(v.boolean ? "TRUE" : "FALSE");
        case calc::Value::Kind::error: return text(calc::error_text(v.error));
        case calc::Value::Kind::blank: return text("(empty)");
        case calc::Value::Kind::unknown: break;
    }
    return none();
}

bool same_result(const calc::Value& a, const calc::Value& b) {
    if (a.kind == calc::Value::Kind::number && b.kind == calc::Value::Kind::number) {
        const double scale = std::fabs(a.number) > std::fabs(b.number) ? std::fabs(a.number) : std::fabs(b.number);
        return a.number == b.number || calc::approx_equal(a.number, b.number) ||
               std::fabs(a.number - b.number) <= 1e-12 * scale;
    }
    return a == b;
}

// stale_results(path, title, columns): the formula cells of the sheet's
// first `columns` columns whose stored result is not what the formula
// computes from the stored values it reads, as [(row, col, formula with
// "=", stored, computed)]; cells without a stored result, and formulas the
// evaluator cannot compute, are left out. None for no such worksheet.
PyObject* stale_results(PyObject*, PyObject* args) {
    PyObject* path;
    PyObject* title_obj;
    int columns = layout::kColumns;
    if (!PyArg_ParseTuple(args, "OU|i:stale_results", &path, &title_obj, &columns)) return nullptr;
    return boundary([&] {
        Py_ssize_t size = 0;
        const char* t = PyUnicode_AsUTF8AndSize(title_obj, &size);
        if (!t) raise();
        const std::string title(t, (size_t)size);
        std::unique_ptr<pkg::Package> opened = cpython::open_package(path, std::string());
        pkg::Package& package = *opened;
        package.read_workbook();
        package.read_sheets(true, true);
        int index = -1;
        for (size_t i = 0; i < package.sheets.size(); ++i)
            if (package.sheets[i].title == title && !package.sheets[i].part.empty()) index = (int)i;
        if (index < 0) return none();
        calc::Model model;
        pkg::fill_model(package, model);
        calc::Evaluator evaluator(model);
        Ref out = check(PyList_New(0));
        std::vector<uint64_t> keys;
        for (const auto& kv : package.sheets[(size_t)index].cells)
            if (kv.second.kind == pkg::Kind::formula && pkg::key_column(kv.first) <= (uint32_t)columns)
                keys.push_back(kv.first);
        std::sort(keys.begin(), keys.end());
        for (uint64_t k : keys) {
            const pkg::Cell& cell = package.sheets[(size_t)index].cells.at(k);
            if (!cell.has_result || cell.formula_type == 'a' || cell.formula_type == 'd' ||
                (!cell.value.empty() && cell.value[0] == '\x01'))
                continue;
            const uint32_t row = pkg::key_row(k), column = pkg::key_column(k);
            const calc::Outcome outcome = evaluator.evaluate(cell.value, index, row - 1, column - 1);
            const calc::Value stored = pkg::stored_value(cell, package.date1904);
            if (!outcome.computed || same_result(outcome.value, stored)) continue;
            Ref formula = utf8_text("=" + cell.value);
            Ref item = check(Py_BuildValue("(IINNN)", row, column, formula.release(), shown(stored).release(),
                                           shown(outcome.value).release()));
            check_status(PyList_Append(out, item));
        }
        return out;
    });
}

// The cell write of a value as a save stores it: None empties the cell,
// bool, int, float and str as themselves; false for anything else.
bool cell_write(PyObject* value, pkg::CellWrite& w) {
    if (value == Py_None) {
        w.kind = pkg::Kind::none;
    } else if (PyBool_Check(value)) {
        w.kind = pkg::Kind::boolean;
        w.value = value == Py_True ? "1" : "0";
    } else if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) {
        Ref digits = check(PyObject_Repr(value));
        w.kind = pkg::Kind::number;
        w.value = utf8(digits);
    } else if (PyUnicode_CheckExact(value)) {
        w.kind = pkg::Kind::text;
        w.value = utf8(Ref::borrow(value));
    } else {
        return false;
    }
    return true;
}

// recompute_preview(path, title, row, column, value): what a save that
// writes `value` into that cell of that sheet does to the formulas the cell
// feeds, as [(sheet title, row, column, formula with "=", computed, new
// content or why not)] in dependency order; the new content as a load reads it. None
// when there is no such worksheet or the value is none a cell holds.
PyObject* recompute_preview(PyObject*, PyObject* args) {
    PyObject* path;
    PyObject* title_obj;
    unsigned int row, column;
    PyObject* value;
    if (!PyArg_ParseTuple(args, "OUIIO:recompute_preview", &path, &title_obj, &row, &column, &value)) return nullptr;
    return boundary([&] {
        pkg::CellWrite write;
        if (!cell_write(value, write) || !row || !column) return none();
        std::unique_ptr<pkg::Package> package = cpython::open_package(path, std::string());
        pkg::BookWriter writer(*package);
        const int index = writer.sheet_index(utf8(Ref::borrow(title_obj)));
        if (index < 0 || package->sheets[(size_t)index].part.empty()) return none();
        pkg::SheetEdit edit;
        edit.writes[pkg::key(row, column)] = write;
        writer.set(index, std::move(edit));
        const pkg::BookWriter::Outcome outcome = writer.prepare();
        Ref out = check(PyList_New(0));
        for (const pkg::BookWriter::Recomputed& r : outcome.recomputed) {
            Ref what = r.result.computed ? cpython::stored_content(r.result.kind, r.result.value)
                                         : utf8_text(r.result.reason);
            Ref item = check(Py_BuildValue("(NIINON)", utf8_text(r.title).release(), r.row, r.column,
                                           utf8_text("=" + r.formula).release(),
                                           r.result.computed ? Py_True : Py_False, what.release()));
            check_status(PyList_Append(out, item));
        }
        return out;
    });
}

// writer_takes(path, titles): whether a save of the workbook at `path`
// with the worksheets `titles` loaded and left unchanged is the module's
// own writer's (which carries every part over, so that nothing is dropped),
// worked out as the save works it out: the package opened for the writer
// and each sheet's part scanned as the save scans it, nothing written.
// False where the save would go through the library instead; and for a
// title the writer does not know, which only the library can tell apart.
// ValueError where the save would fail (a part that is no well-formed XML).
PyObject* writer_takes(PyObject*, PyObject* args) {
    PyObject *path, *titles;
    if (!PyArg_ParseTuple(args, "OO:writer_takes", &path, &titles)) return nullptr;
    return boundary([&] {
        std::vector<std::string> wanted;
        Ref it = check(PyObject_GetIter(titles));
        while (Ref title = Ref::steal(PyIter_Next(it))) {
            if (!PyUnicode_Check(title.get())) raise(PyExc_TypeError, "sheet titles must be str");
            wanted.push_back(utf8(title));
        }
        if (PyErr_Occurred()) raise();
        std::unique_ptr<pkg::Package> package;
        std::unique_ptr<pkg::BookWriter> writer;
        if (!cpython::open_for_writer(path, utf8(Ref(str(path))), package, writer)) return boolean(false);
        std::vector<int> indexes;
        for (const std::string& title : wanted) {
            const int index = writer->sheet_index(title);
            if (index < 0) return boolean(false);
            indexes.push_back(index);
        }
        return boolean(writer->takes_unchanged(indexes));
    });
}

// replay_rows(rows, start, parse, make, new_register, per_table, registered,
// records, converted, register): the command line's replay of a table's
// load over `rows` (a list of (row number, 7 cells)) from index `start` on.
// Each row's Value, Low and Up are converted by `parse(cell, type)` and kept
// in `converted` {row number: (value, low, up)}; the record `make(name,
// desc, value, low, up, unit, type)` is registered, unless `registered` (a
// set) holds its name already, by `register[0]`, a callable that
// `new_register()` makes anew whenever the set's size is a multiple of
// `per_table`; a registered row goes into `records` {name: (record, row
// number)}. Stops at the first row whose conversion or registration raises
// an Exception, giving (its index, the cells converted before the failure,
// 3 when the registration failed, the exception); None once every row is
// done. Anything that is no Exception, or fails outside the conversion and
// the registration, goes up.
PyObject* replay_rows(PyObject*, PyObject* args) {
    PyObject *rows, *parse, *make, *new_register, *registered, *records, *converted, *holder;
    Py_ssize_t start = 0, per_table = 0;
    if (!PyArg_ParseTuple(args, "O!nOOOnO!O!O!O!:replay_rows", &PyList_Type, &rows, &start, &parse, &make,
                          &new_register, &per_table, &PySet_Type, &registered, &PyDict_Type, &records,
                          &PyDict_Type, &converted, &PyList_Type, &holder))
        return nullptr;
    return boundary([&]() -> Ref {
        if (per_table < 1) raise(PyExc_ValueError, "per_table must be positive");
        // register[0], checked at each use: the calls may change the list.
        auto registrar = [&]() -> PyObject* {
            if (PyList_GET_SIZE(holder) != 1) raise(PyExc_ValueError, "register must be a list of one item");
            return PyList_GET_ITEM(holder, 0);
        };
        registrar();
        for (Py_ssize_t i = start < 0 ? 0 : start; i < PyList_GET_SIZE(rows); ++i) {
            Ref row = table_row(rows, i);
            PyObject* number = PyTuple_GET_ITEM(row.get(), 0);
            PyObject* cells = PyTuple_GET_ITEM(row.get(), 1);
            PyObject* desc = PyTuple_GET_ITEM(cells, layout::kDescription - 1);
            PyObject* unit = PyTuple_GET_ITEM(cells, layout::kUnit - 1);
            PyObject* name = PyTuple_GET_ITEM(cells, layout::kName - 1);
            PyObject* type = PyTuple_GET_ITEM(cells, layout::kType - 1);
            // The failure of a step, handed back; what is no Exception goes up.
            auto failed = [&](long done) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
                Ref exc = Ref::steal(compat::error_take());
                Ref index = check(PyLong_FromSsize_t(i)), cells_done = integer(done);
                return tuple_of({index.get(), cells_done.get(), exc.get()});
            };
            Ref parsed[3];
            const int columns[3] = {layout::kValue, layout::kLow, layout::kUp};
            for (long k = 0; k < 3; ++k) {
                PyObject* const argv[] = {PyTuple_GET_ITEM(cells, columns[k] - 1), type};
                parsed[k] = Ref::steal(compat::call(parse, argv, 2, nullptr));
                if (!parsed[k]) return failed(k);
            }
            Ref trio = tuple_of({parsed[0].get(), parsed[1].get(), parsed[2].get()});
            check_status(PyDict_SetItem(converted, number, trio));
            PyObject* const argv[] = {name, desc, parsed[0], parsed[1], parsed[2], unit, type};
            Ref record = Ref::steal(compat::call(make, argv, 7, nullptr));
            if (!record) return failed(3);
            const int known = PySet_Contains(registered, name);
            if (known < 0) return failed(3);
            if (!known) {
                if (PySet_GET_SIZE(registered) % per_table == 0) {
                    Ref fresh = Ref::steal(compat::call(new_register, nullptr, 0, nullptr));
                    if (!fresh) return failed(3);
                    registrar();
                    check_status(PyList_SetItem(holder, 0, fresh.release()));
                }
                Ref reg = Ref::borrow(registrar());
                PyObject* const one[] = {record.get()};
                if (!Ref::steal(compat::call(reg, one, 1, nullptr))) return failed(3);
                if (PySet_Add(registered, name) < 0) return failed(3);
            }
            Ref entry = tuple_of({record.get(), number});
            check_status(PyDict_SetItem(records, name, entry));
        }
        return none();
    });
}

// Whether a row's Value, Low and Up cells are each empty or an int read as
// the int it converted to (`trio`, the three converted, or None for a row
// that did not convert); ints beyond a long long are left to the caller.
bool whole_cells(PyObject* cells, PyObject* trio) {
    if (trio == Py_None) return true;
    if (!PyTuple_Check(trio) || PyTuple_GET_SIZE(trio) != 3) return false;
    const int columns[3] = {layout::kValue, layout::kLow, layout::kUp};
    for (int k = 0; k < 3; ++k) {
        PyObject* content = PyTuple_GET_ITEM(cells, columns[k] - 1);
        if (content == Py_None) continue;
        PyObject* value = PyTuple_GET_ITEM(trio, k);
        if (!PyLong_CheckExact(content) || !PyLong_CheckExact(value)) return false;
        for (PyObject* number : {content, value}) {
            int overflow = 0;
            if (PyLong_AsLongLongAndOverflow(number, &overflow) == -1 && PyErr_Occurred()) raise();
            if (overflow) return false;
        }
    }
    return true;
}

// rows_of_note(rows, type_of_note, error_rows, converted): of `rows` (a list
// of (row number, 7 cells)), those that the command line's check must look
// at: a Name cell of text that str.strip() would change (a str of a subclass
// always), a row number in the set `error_rows`, a Type cell for which
// `type_of_note(cell)` (asked once per distinct cell, or at each row for a
// cell that is no dict key) is true, but for the text "whole" unless the
// row's Value, Low and Up are each empty or an int read as itself (by
// `converted`, {row number: the three converted}; a row it lacks did not
// convert). The other rows give no finding of their name, type or cells.
PyObject* rows_of_note(PyObject*, PyObject* args) {
    PyObject *rows, *type_of_note, *error_rows, *converted;
    if (!PyArg_ParseTuple(args, "O!OO!O!:rows_of_note", &PyList_Type, &rows, &type_of_note, &PySet_Type,
                          &error_rows, &PyDict_Type, &converted))
        return nullptr;
    return boundary([&]() -> Ref {
        Ref whole = text("whole");
        Ref verdicts = check(PyDict_New());  // Type cell -> True, False or "whole"
        auto verdict_of = [&](PyObject* type) -> Ref {
            Ref said = call(type_of_note, type);
            if (PyUnicode_CheckExact(said.get()) && exact_str_equal(said, whole)) return whole.copy();
            return boolean(truth(said));
        };
        Ref out = check(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows); ++i) {
            Ref row = table_row(rows, i);
            PyObject* number = PyTuple_GET_ITEM(row.get(), 0);
            PyObject* cells = PyTuple_GET_ITEM(row.get(), 1);
            PyObject* name = PyTuple_GET_ITEM(cells, layout::kName - 1);
            bool noted = false;
            if (PyUnicode_CheckExact(name)) {
                Py_ssize_t begin = 0, end = 0;
                strip_bounds(name, begin, end);
                noted = begin != 0 || end != PyUnicode_GET_LENGTH(name);
            } else {
                noted = PyUnicode_Check(name);
            }
            if (!noted) noted = check_status(PySet_Contains(error_rows, number)) != 0;
            if (!noted) {
                Ref type = Ref::borrow(PyTuple_GET_ITEM(cells, layout::kType - 1));
                Ref verdict = Ref::borrow(PyDict_GetItemWithError(verdicts, type));
                if (!verdict) {
                    if (PyErr_Occurred()) {
                        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
                        PyErr_Clear();  // no key: asked anew
                        verdict = verdict_of(type);
                    } else {
                        verdict = verdict_of(type);
                        check_status(PyDict_SetItem(verdicts, type, verdict));
                    }
                }
                if (verdict.get() == whole.get()) {
                    PyObject* trio = PyDict_GetItemWithError(converted, number);
                    if (!trio && PyErr_Occurred()) raise();
                    noted = !whole_cells(cells, trio ? trio : Py_None);
                } else {
                    noted = verdict.get() == Py_True;
                }
            }
            if (noted) check_status(PyList_Append(out, row));
        }
        return out;
    });
}

// records_of_note(entries, relative): of `entries` ((record, row number)
// pairs), those whose record has a limit (`low` or `up` not None) that the
// command line's check must compare: with `relative`, all of them; otherwise
// all but those whose value and limits are numbers of the exact types int and
// float with low <= value <= up. The attributes are read off each record as
// Python reads them, low and up first.
PyObject* records_of_note(PyObject*, PyObject* args) {
    PyObject* entries;
    int relative = 0;
    if (!PyArg_ParseTuple(args, "Op:records_of_note", &entries, &relative)) return nullptr;
    return boundary([&]() -> Ref {
        Ref low_name = text("low"), up_name = text("up"), value_name = text("value");
        auto number = [](PyObject* o) { return PyLong_CheckExact(o) || PyFloat_CheckExact(o); };
        Ref out = check(PyList_New(0));
        Ref it = check(PyObject_GetIter(entries));
        while (Ref entry = Ref::steal(PyIter_Next(it))) {
            if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 2)
                raise(PyExc_TypeError, "entries must be (record, row) pairs");
            PyObject* record = PyTuple_GET_ITEM(entry.get(), 0);
            Ref low = getattr(record, low_name), up = getattr(record, up_name);
            if (low.get() == Py_None && up.get() == Py_None) continue;
            if (!relative && number(low.get()) && number(up.get())) {
                Ref value = getattr(record, value_name);
                if (number(value.get()) && check_status(PyObject_RichCompareBool(low, value, Py_LE)) &&
                    check_status(PyObject_RichCompareBool(value, up, Py_LE)))
                    continue;
            }
            check_status(PyList_Append(out, entry));
        }
        if (PyErr_Occurred()) raise();
        return out;
    });
}

PyMethodDef methods[] = {
    {"rows_of_note", rows_of_note, METH_VARARGS, nullptr},
    {"records_of_note", records_of_note, METH_VARARGS, nullptr},
    {"writer_takes", writer_takes, METH_VARARGS, nullptr},
    {"recompute_preview", recompute_preview, METH_VARARGS, nullptr},
    {"read_values", read_values, METH_VARARGS, nullptr},
    {"replay_rows", replay_rows, METH_VARARGS, nullptr},
    {"sheet_titles", sheet_titles, METH_O, nullptr},
    {"sheet_ref", sheet_ref, METH_O, nullptr},
    {"is_empty_name", is_empty_name, METH_O, nullptr},
    {"table_extent", table_extent, METH_VARARGS, nullptr},
    {"scan_sheet", scan_sheet, METH_VARARGS, nullptr},
    {"stale_results", stale_results, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    return boundary_status([&] {
        Ref header = check(PyTuple_New(layout::kColumns));
        for (int i = 0; i < layout::kColumns; ++i)
            PyTuple_SET_ITEM(header.get(), i, text(layout::kHeader[i]).release());
        check_status(PyModule_AddObject(module, "HEADER", header.release()));
        const size_t words = sizeof layout::kTypeWords / sizeof layout::kTypeWords[0];
        Ref types = check(PyTuple_New((Py_ssize_t)words));
        for (size_t i = 0; i < words; ++i) {
            Ref word = text(layout::kTypeWords[i].text), reading = text(reading_name(layout::kTypeWords[i].reading));
            PyTuple_SET_ITEM(types.get(), (Py_ssize_t)i, tuple_of({word.get(), reading.get()}).release());
        }
        check_status(PyModule_AddObject(module, "TYPE_WORDS", types.release()));
        check_status(PyModule_AddStringConstant(module, "DEFAULT_TYPE", layout::kDefaultType));
        check_status(PyModule_AddIntConstant(module, "FIRST_ROW", layout::kFirstRow));
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_testparams", nullptr, 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tp::tool

TP_EXPORT PyInit__testparams() { return PyModuleDef_Init(&tp::tool::module_def); }
