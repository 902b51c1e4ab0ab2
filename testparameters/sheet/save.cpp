// SheetParameters.save: the table written into its worksheet of an open
// workbook, in the sheet layout that loading reads; and the same decision
// handed to the package room's own writer (save_into_package).
//
// The save changes only what the caller changed. After a load from this
// worksheet, each parameter is written into the row it came from (new ones
// after the table), and a cell is left as it is while the record's
// attribute is still what loading made of it, whatever the file holds there
// now (another program's change since the load stays). A table not loaded
// from this worksheet is written from row 2 in its order. Every cell written
// gets a form that loading reads back as the table holds it, or the save is
// refused, naming the cell; a cell that already holds that content is left
// as it is. Columns A to G change only in the rows the table is written to
// and in the rows that a load reads (the table's region). Everything is
// worked out and checked before the first cell is written.
#include "module/state.hpp"
#include "module/classes.hpp"
#include "pyobj/members.hpp"
#include "openpyxl/library.hpp"
#include "sheet/layout.hpp"
#include "sheet/load_record.hpp"
#include "sheet/reference.hpp"
#include "sheet/safe_eval.hpp"
#include "sheet/strops.hpp"
#include "sheet/members.hpp"
#include "sheet/save.hpp"
#include "cpython/cells.hpp"
#include "package/cell_table.hpp"
#include "package/dependents.hpp"
#include "pyobj/overrides.hpp"

#include <datetime.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

namespace tp {
namespace {

using layout::Reading;
constexpr int kNameColumn = layout::kName;
constexpr int kColumns = layout::kColumns;
// What one cell can hold; the library silently cuts longer texts.
constexpr Py_ssize_t kMaxText = 32767;

// The row's type as loading normalises it. `teval` is the record's
// `type == "eval"`, which makes the row eval-typed whatever the text says.
Reading reading_of(const Names& n, PyObject* type, bool teval) {
    if (teval) return Reading::Eval;
    if (type == Py_None) return Reading::Text;
    if (!PyUnicode_Check(type)) return Reading::Raw;  // a row loading cannot read either
    Ref t = strops::lower(n, strops::strip(n, type));
    if (strops::equals(t, "")) return Reading::Text;
    for (const layout::TypeWord& word : layout::kTypeWords)
        if (strops::equals(t, word.text, std::strlen(word.text)))
            return word.reading == Reading::Bytes ? Reading::Text : word.reading;
    return Reading::Raw;  // types loading does not know
}

// --- where a failure is -------------------------------------------------

struct Where {
    PyObject* title;
    Py_ssize_t row;
    int column;
    PyObject* name;  // the parameter's name, or null
};

// "Supply!B7 (parameter VDD)"
Ref location(const Where& w) {
    Ref label = sheet::title_in_reference(w.title);
    const char letter = static_cast<char>('A' + w.column - 1);
    if (!w.name) return check(PyUnicode_FromFormat("%U!%c%zd", label.get(), letter, w.row));
    return check(PyUnicode_FromFormat("%U!%c%zd (parameter %S)", label.get(), letter, w.row, w.name));
}

// A short printed form of `v` for a message.
Ref short_repr(PyObject* v) {
    PyObject* r = PyObject_Repr(v);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
        PyErr_Clear();
        return check(PyUnicode_FromFormat("a value of type %s", Py_TYPE(v)->tp_name));
    }
    Ref repr = Ref::steal(r);
    if (PyUnicode_GetLength(repr) <= 60) return repr;
    Ref head = check(PyUnicode_Substring(repr, 0, 57));
    return check(PyUnicode_FromFormat("%U...", head.get()));
}

// Raises `type` with `message`; the exception in flight, when there is one,
// becomes its cause.
[[noreturn]] void raise_with_cause(PyObject* type, PyObject* message) {
    Ref cause = Ref::steal(compat::error_take());
    Ref exc = call(type, message);
    if (cause) PyException_SetCause(exc, cause.release());
    compat::error_raise(exc.release());
    raise();
}

// The save refuses `v`: no form of it reads back as the table holds it.
[[noreturn]] void refuse(const Where& w, PyObject* v, const char* why) {
    Ref loc = location(w);
    Ref what = short_repr(v);
    Ref message = check(
        PyUnicode_FromFormat("%U: %U cannot be stored so that it reads back the same: %s", loc.get(), what.get(), why));
    raise_with_cause(PyExc_ValueError, message);
}

// The library refused to store a cell: the same error again, of the same
// type, its message led by the cell and the parameter. An exception type
// that cannot be made from one message keeps its own object and gets the
// location as a note.
[[noreturn]] void relocate(const Call& c, const Where& w) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) raise();
    Ref original = Ref::steal(compat::error_take());
    Ref loc = location(w);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(original.get()));
    PyObject* said = PyObject_Str(original);
    if (said) {
        Ref message = check(PyUnicode_FromFormat("%U: %U", loc.get(), said));
        Py_DECREF(said);
        PyObject* made = PyObject_CallFunctionObjArgs(type, message.get(), nullptr);
        if (made && Py_TYPE(made) == Py_TYPE(original.get())) {
            PyException_SetCause(made, original.release());
            compat::error_raise(made);
            raise();
        }
        Py_XDECREF(made);
    }
    PyErr_Clear();
    // The location is worth a note, not an error of its own in place of the
    // library's.
    if (compat::add_note(original, loc, c.n().add_note, c.n().notes) < 0) PyErr_Clear();
    compat::error_raise(original.release());
    raise();
}

// --- the forms a value is written in ------------------------------------

// Whether the int `v` fits a double exactly: |v| <= 2**53.
bool fits_double(PyObject* v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) raise();
    const long long limit = 1LL << 53;
    return overflow == 0 && x <= limit && x >= -limit;
}

bool is_time_value(PyObject* v) { return PyDateTime_Check(v) || PyDate_Check(v) || PyTime_Check(v) || PyDelta_Check(v); }

// Whether a time value has a part below a millisecond, which the library
// does not read back.
bool below_millisecond(PyObject* v) {
    if (PyDateTime_Check(v)) return PyDateTime_DATE_GET_MICROSECOND(v) % 1000 != 0;
    if (PyTime_Check(v)) return PyDateTime_TIME_GET_MICROSECOND(v) % 1000 != 0;
    if (PyDelta_Check(v)) return PyDateTime_DELTA_GET_MICROSECONDS(v) % 1000 != 0;
    return false;
}

bool has_timezone(const Names& n, PyObject* v) {
    if (!PyDateTime_Check(v) && !PyTime_Check(v)) return false;
    Ref tz = getattr_opt(v, n.tzinfo);
    return tz && tz.get() != Py_None;
}

struct Forms {
    const Call& c;
    Ref literal_eval;  // ast.literal_eval, looked up when first needed

    // A text to be written, refused when a cell cannot hold all of it.
    Ref checked_text(const Where& w, Ref s, PyObject* v) {
        if (PyUnicode_Check(s) && PyUnicode_GetLength(s) > kMaxText) refuse(w, v, "a cell holds at most 32767 characters");
        return s;
    }

    // str(v), the text a row that reads text makes of the value.
    Ref text_of(const Where& w, PyObject* v) {
        PyObject* s = PyObject_Str(v);
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise();
            refuse(w, v, "its decimal text cannot be made (the interpreter limits integer digits)");
        }
        return checked_text(w, Ref::steal(s), v);
    }

    // An eval-typed value: its repr(), when ast.literal_eval reads that back
    // as an equal value. Nothing is evaluated but literals.
    Ref eval_text(const Where& w, PyObject* v) {
        auto refused = [&](const char* why) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
            refuse(w, v, why);
        };
        PyObject* r = PyObject_Repr(v);
        if (!r) refused("its repr() failed");
        Ref repr = checked_text(w, Ref::steal(r), v);
        if (!literal_eval) {
            Ref ast = check(PyImport_Import(c.n().mod_ast));
            literal_eval = getattr(ast, c.n().literal_eval);
        }
        PyObject* back = PyObject_CallFunctionObjArgs(literal_eval, repr.get(), nullptr);
        if (!back) refused("ast.literal_eval does not read its repr() back");
        Ref hold = Ref::steal(back);
        const int same = PyObject_RichCompareBool(hold, v, Py_EQ);
        if (same < 0) refused("its repr() read back by ast.literal_eval cannot be compared with it");
        if (!same) refuse(w, v, "its repr() read back by ast.literal_eval is not equal to it");
        return repr;
    }

    // What is written for `v` in a row read as `reading` (columns A, E, F
    // and G are always read Raw). Numbers, booleans, texts and dates go to
    // the library as they are where loading reads them back equal; where a
    // number or date would not read back (too large for a double, inf and
    // nan, a float that would come back as an integer, a date that would
    // come back with a time, time below a millisecond), rows that read text
    // get the value's text, which they read back exactly as loading reads
    // the value itself; other rows refuse what cannot read back. Loading
    // reads integral numbers as integers (3.0 comes back as 3) and dates as
    // date-times at midnight; "auto" rows take that as the library's own
    // conversion. Time values keep milliseconds, as the library reads them.
    Ref form(const Where& w, Reading reading, PyObject* v) {
        const Names& n = c.n();
        if (v == Py_None) return none();
        if (reading == Reading::Eval) return eval_text(w, v);
        const bool reads_text = reading != Reading::Raw;
        if (PyBool_Check(v)) return Ref::borrow(v);
        if (PyFloat_Check(v)) {
            const double d = PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) raise();
            if (!std::isfinite(d)) {
                if (reading == Reading::Text || reading == Reading::Float || reading == Reading::Bool)
                    return text_of(w, v);  // inf, -inf, nan
                refuse(w, v,
                       reading == Reading::Int ? "a number cell cannot hold it, and a row of type \"int\" does not read "
                                                 "it from text"
                                               : "a number cell cannot hold it");
            }
            // 3.0 would come back as the integer 3, whose text is "3".
            if (reading == Reading::Text && d == std::floor(d)) return text_of(w, v);
            return Ref::borrow(v);
        }
        if (PyLong_Check(v)) {
            if (fits_double(v)) return Ref::borrow(v);
            if (!reads_text) refuse(w, v, "a number cell holds integers exactly only up to 2**53");
            Ref text = text_of(w, v);
            // An "int" cell is read through the evaluator, which reads no
            // longer text where workbook code is not run.
            if (reading == Reading::Int && PyUnicode_GetLength(text) > kSafeEvalMaxSource)
                refuse(w, v, "its decimal text is longer than the 10000 characters an \"int\" cell is read from");
            return text;
        }
        if (is_time_value(v)) {
            if (has_timezone(n, v)) {
                Ref loc = location(w);
                Ref message = check(PyUnicode_FromFormat(
                    "%U: a cell cannot hold a datetime or time with a timezone: set its tzinfo to None", loc.get()));
                PyErr_SetObject(PyExc_TypeError, message);
                raise();
            }
            // A date comes back as a date-time at midnight, whose text is longer.
            const bool plain_date = PyDate_Check(v) && !PyDateTime_Check(v);
            if (reading == Reading::Text && (below_millisecond(v) || plain_date)) return text_of(w, v);
            return Ref::borrow(v);
        }
        if (PyUnicode_Check(v)) return checked_text(w, Ref::borrow(v), v);
        return Ref::borrow(v);
    }
};

// --- reading back -------------------------------------------------------------

// What loading makes of `content` (a form of `v`) in a row read as
// `reading`: refused, naming the cell, when it is not equal to `v`. Rows
// that read text, expressions or the cell as it is read back by their own
// rules (blanks stripped, literal repr); numbers and truth values are
// checked here.
void check_reads_back(const Call& c, const Where& w, layout::Reading reading, PyObject* content, PyObject* v) {
    const Names& n = c.n();
    if (v == Py_None || content == Py_None) return;
    if (reading != Reading::Int && reading != Reading::Float && reading != Reading::Bool) return;
    // The cell as a read-only load gives it: a whole float comes back an int.
    Ref cell = Ref::borrow(content);
    if (PyFloat_CheckExact(content)) {
        const double d = PyFloat_AS_DOUBLE(content);
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) cell = check(PyLong_FromDouble(d));
    }
    auto refused = [&](const char* why) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
        }
        refuse(w, v, why);
    };
    if (is_time_value(cell)) refused("a row of this type does not read dates and times");
    PyObject* s = PyObject_Str(cell);
    if (!s) refused("its text cannot be made");
    Ref text = strops::strip(n, Ref::steal(s));
    Ref back;
    switch (reading) {
    case Reading::Float: {
        PyObject* f = PyFloat_FromString(text);
        if (!f) refused("a row of type \"float\" does not read it as a number");
        back = Ref::steal(f);
        const double x = PyFloat_AS_DOUBLE(back.get());
        if (std::isnan(x) && PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v))) return;
        break;
    }
    case Reading::Int: {
        PyObject* i = nullptr;
        try {
            i = safe_eval_int(n, text).release();
        } catch (const PyError&) {
            refused("a row of type \"int\" does not read it as an integer");
        }
        back = Ref::steal(i);
        break;
    }
    default: {
        Ref lowered = strops::lower(n, text);
        const long first = strops::first_char(lowered);
        back = boolean(first == 't' || first == 'y' || first == '1');
        break;
    }
    }
    const int same = PyObject_RichCompareBool(back, v, Py_EQ);
    if (same < 0) refused("what a load reads back cannot be compared with it");
    if (!same) {
        Ref shown = short_repr(back);
        Ref loc = location(w);
        Ref what = short_repr(v);
        Ref message = check(PyUnicode_FromFormat(
            "%U: %U cannot be stored so that it reads back the same: a load of this row's type reads %U",
            loc.get(), what.get(), shown.get()));
        raise_with_cause(PyExc_ValueError, message);
    }
}

// --- the worksheet as the save reads it ------------------------------------

// What the save needs to know of the worksheet it writes into.
class SheetView {
public:
    virtual ~SheetView() = default;
    // The last row holding anything (0: none).
    virtual Py_ssize_t max_row() = 0;
    // Rows from `first` to `last` that may hold a Name cell, in order.
    virtual std::vector<Py_ssize_t> name_rows(Py_ssize_t first, Py_ssize_t last) = 0;
    // The Name cell's content as loading reads it.
    virtual Ref name(Py_ssize_t row) = 0;
    // Whether the cell holds anything.
    virtual bool occupied(Py_ssize_t row, int column) = 0;
    // Whether the cell is known to be empty.
    virtual bool known_empty(Py_ssize_t row, int column) = 0;
    // Whether the cell holds `content` (equal, of the same kind); a formula
    // holds no value.
    virtual bool holds(Py_ssize_t row, int column, PyObject* content) = 0;
    // Whether the cell still holds what a load read from it as `raw`: a
    // formula holds the result it was read as.
    virtual bool holds_loaded(Py_ssize_t row, int column, PyObject* raw) = 0;
    // Merged ranges that reach into columns A to G.
    virtual std::vector<xl::MergedRange> merged() = 0;
};

class LibraryView final : public SheetView {
public:
    explicit LibraryView(xl::SheetWriter& s) : s_(s) {}
    Py_ssize_t max_row() override { return s_.max_row(); }
    std::vector<Py_ssize_t> name_rows(Py_ssize_t first, Py_ssize_t last) override {
        return s_.rows_with_cell(kNameColumn, first, last);
    }
    Ref name(Py_ssize_t row) override { return s_.read(row, kNameColumn); }
    bool occupied(Py_ssize_t row, int column) override { return s_.read(row, column).get() != Py_None; }
    bool known_empty(Py_ssize_t row, int column) override { return s_.known_empty(row, column); }
    // Another worksheet object is not read for this: its cells are written.
    bool holds(Py_ssize_t row, int column, PyObject* content) override {
        return s_.knows_cells() && s_.holds(row, column, content);
    }
    bool holds_loaded(Py_ssize_t row, int column, PyObject* raw) override {
        return s_.knows_cells() && (s_.holds_formula(row, column) || s_.holds(row, column, raw));
    }
    std::vector<xl::MergedRange> merged() override { return s_.merged_ranges(1, kColumns); }

private:
    xl::SheetWriter& s_;
};

// A cell of the sheet part as the save keeps it.
struct KeptCell {
    pkg::Kind kind = pkg::Kind::none;
    bool formula = false;
    std::string value;  // a formula's: its stored result
};

// The sheet part as a scan read it: which cells of columns A to G hold
// anything, the Name cells, and the cells that the save may write (asked for
// before the scan), never the whole part.
class PackageView final : public SheetView, public pkg::SheetVisitor {
public:
    explicit PackageView(pkg::CellTable<char> wanted) : wanted_(std::move(wanted)) {}

    void cell(const pkg::ScannedCell& c) override {
        const pkg::Cell& cell = c.cell;
        pkg::Kind kind = cell.kind;
        std::string value;
        bool formula = false;
        if (kind == pkg::Kind::formula) {
            formula = true;
            kind = cell.has_result ? cell.result_kind : pkg::Kind::none;
            value = cell.result;
        } else {
            value = cell.value;
        }
        if (kind == pkg::Kind::none && !formula) return;
        if (c.row > max_row_) max_row_ = c.row;
        if (c.column > (uint32_t)kColumns) return;
        if (masks_.size() <= c.row) masks_.resize(c.row + 1 + c.row / 2, 0);
        if (kind != pkg::Kind::none) masks_[c.row] |= (uint8_t)(1u << (c.column - 1));
        const uint64_t k = pkg::key(c.row, c.column);
        if (c.column == (uint32_t)kNameColumn && kind != pkg::Kind::none) {
            if (c.shared_string >= 0) name_shared_.emplace_back((uint32_t)name_rows_.size(), (uint32_t)c.shared_string);
            name_rows_.push_back(c.row);
            name_kinds_.push_back((uint8_t)kind);
            name_texts_.start();
            name_texts_.append(value.data(), value.size());
        }
        if (wanted_.find(k, wanted_at_)) {
            if (c.shared_string >= 0) kept_shared_.emplace_back(k, (size_t)c.shared_string);
            kept_[k] = KeptCell{kind, formula, std::move(value)};
        } else if (formula) {
            formulas_.put(k);
        }
    }
    void merged(const std::string& ref) override { merged_refs_.push_back(ref); }

    // After the scan: the formula cells passed put in order, and the texts of
    // the shared strings the cells kept refer to.
    void resolve(pkg::Package& package) {
        formulas_.settle();
        if (name_shared_.empty() && kept_shared_.empty()) return;
        std::vector<size_t> wanted;
        wanted.reserve(name_shared_.size() + kept_shared_.size());
        for (const auto& s : name_shared_) wanted.push_back(s.second);
        for (const auto& s : kept_shared_) wanted.push_back(s.second);
        package.shared_strings_at(wanted, shared_texts_);
        shared_indexes_ = std::move(wanted);
        for (const auto& s : kept_shared_) kept_[s.first].value = std::string(shared_text(s.second));
        kept_shared_.clear();
        // Name cells: their position in name_rows_ -> shared string index, by position.
        std::sort(name_shared_.begin(), name_shared_.end());
    }

    Py_ssize_t max_row() override { return (Py_ssize_t)max_row_; }
    std::vector<Py_ssize_t> name_rows(Py_ssize_t first, Py_ssize_t last) override {
        std::vector<Py_ssize_t> rows;
        for (uint32_t r : name_rows_)
            if ((Py_ssize_t)r >= first && (Py_ssize_t)r <= last) rows.push_back((Py_ssize_t)r);
        return rows;
    }
    Ref name(Py_ssize_t row) override {
        auto it = std::lower_bound(name_rows_.begin(), name_rows_.end(), (uint32_t)row);
        if (it == name_rows_.end() || *it != (uint32_t)row) return none();
        const size_t i = (size_t)(it - name_rows_.begin());
        std::string_view text = name_texts_.view(i);
        auto shared = std::lower_bound(name_shared_.begin(), name_shared_.end(), std::make_pair((uint32_t)i, 0u));
        if (shared != name_shared_.end() && shared->first == i) text = shared_text(shared->second);
        return cpython::stored_content((pkg::Kind)name_kinds_[i], std::string(text));
    }
    bool occupied(Py_ssize_t row, int column) override {
        return (size_t)row < masks_.size() && (masks_[(size_t)row] & (1u << (column - 1)));
    }
    bool known_empty(Py_ssize_t row, int column) override {
        const uint64_t k = pkg::key((uint32_t)row, (uint32_t)column);
        if (occupied(row, column) || formulas_.find(k, formulas_at_)) return false;
        auto kept = kept_.find(k);
        return kept == kept_.end() || !kept->second.formula;
    }
    bool holds(Py_ssize_t row, int column, PyObject* content) override {
        const uint64_t k = pkg::key((uint32_t)row, (uint32_t)column);
        auto it = kept_.find(k);
        if (it == kept_.end()) return content == Py_None && known_empty(row, column);
        const KeptCell& cell = it->second;
        if (cell.formula) return false;
        if (content == Py_None) return cell.kind == pkg::Kind::none;
        if (PyBool_Check(content))
            return cell.kind == pkg::Kind::boolean && cell.value == (content == Py_True ? "1" : "0");
        if (PyFloat_CheckExact(content) || PyLong_CheckExact(content)) {
            if (cell.kind != pkg::Kind::number) return false;
            Ref back = cpython::stored_content(cell.kind, cell.value);
            return Py_TYPE(back.get()) == Py_TYPE(content) && eq(back, content);
        }
        if (PyUnicode_CheckExact(content)) {
            if (cell.kind != pkg::Kind::text) return false;
            Py_ssize_t size = 0;
            const char* s = PyUnicode_AsUTF8AndSize(content, &size);
            if (!s) {
                PyErr_Clear();
                return false;
            }
            return cell.value.size() == (size_t)size && std::memcmp(cell.value.data(), s, (size_t)size) == 0;
        }
        return false;
    }
    bool holds_loaded(Py_ssize_t row, int column, PyObject* raw) override {
        auto it = kept_.find(pkg::key((uint32_t)row, (uint32_t)column));
        if (it != kept_.end() && it->second.formula) return true;
        return holds(row, column, raw);
    }
    std::vector<xl::MergedRange> merged() override {
        std::vector<xl::MergedRange> out;
        for (const std::string& ref : merged_refs_) {
            uint32_t r1, c1, r2, c2;
            if (!pkg::parse_block(ref, r1, c1, r2, c2) || c1 > (uint32_t)kColumns) continue;
            out.push_back({(Py_ssize_t)r1, (Py_ssize_t)r2, (Py_ssize_t)c1, (Py_ssize_t)c2,
                           check(PyUnicode_FromStringAndSize(ref.data(), (Py_ssize_t)ref.size()))});
        }
        return out;
    }

private:
    // Both come in the sheet's order; each look-up starts where the last ended.
    pkg::CellTable<char> wanted_;
    size_t wanted_at_ = 0;
    std::unordered_map<uint64_t, KeptCell> kept_;
    pkg::CellTable<char> formulas_;  // formula cells of A to G not kept
    size_t formulas_at_ = 0;
    std::vector<uint8_t> masks_;  // by row: bit c-1 for a cell of column c holding anything
    // The Name cells holding anything, in row order.
    std::vector<uint32_t> name_rows_;
    std::vector<uint8_t> name_kinds_;
    pkg::StringTable name_texts_;
    // Cells that hold a shared string, and the texts of those asked for.
    std::vector<std::pair<uint32_t, uint32_t>> name_shared_;  // (position in name_rows_, index)
    std::vector<std::pair<uint64_t, size_t>> kept_shared_;  // (cell, index)
    std::vector<size_t> shared_indexes_;
    pkg::StringTable shared_texts_;

    std::string_view shared_text(size_t index) const {
        auto at = std::lower_bound(shared_indexes_.begin(), shared_indexes_.end(), index);
        if (at == shared_indexes_.end() || *at != index) return std::string_view();
        return shared_texts_.view((size_t)(at - shared_indexes_.begin()));
    }
    std::vector<std::string> merged_refs_;
    uint32_t max_row_ = 0;
};

// --- deciding what each cell gets ---------------------------------------------

// Whether a Name cell's content makes its row a parameter row, as loading decides.
bool is_name(const Names& n, PyObject* content) {
    return content != Py_None && !strops::equals(strops::str_stripped(n, content), "");
}

// A run of `run` empty rows ends the table (more than max_empty_row, by the
// host's `>`).
bool ends_table(PyObject* max_empty_row, Py_ssize_t run) {
    if (PyLong_CheckExact(max_empty_row)) {
        int overflow = 0;
        const long long k = PyLong_AsLongLongAndOverflow(max_empty_row, &overflow);
        if (k == -1 && PyErr_Occurred()) raise();
        if (overflow) return overflow < 0;
        return layout::ends_table(run, k);
    }
    Ref r = check(PyLong_FromSsize_t(run));
    return truth(check(PyObject_RichCompare(r, max_empty_row, Py_GT)));
}

// How many empty rows may follow the table's last row before the next name
// no longer joins it; `bound` for a huge max_empty_row.
Py_ssize_t joining_rows(PyObject* max_empty_row, Py_ssize_t bound) {
    Py_ssize_t k = 0;
    while (k < bound && !ends_table(max_empty_row, k + 1)) ++k;
    return k;
}

struct Write {
    Py_ssize_t row;
    int column;
    Ref content;
    Ref name;  // the parameter, or empty for a stale row being emptied
};

[[noreturn]] void refuse_row(PyObject* title, Py_ssize_t row, const char* what, PyObject* detail) {
    Ref label = sheet::title_in_reference(title);
    Ref message = detail ? check(PyUnicode_FromFormat("%U row %zd: %s %R%s", label.get(), row, what, detail,
                                                      "; nothing was written"))
                         : check(PyUnicode_FromFormat("%U row %zd: %s; nothing was written", label.get(), row, what));
    PyErr_SetObject(PyExc_ValueError, message);
    raise();
}

// No cell the save writes may lie in a merged range.
void check_merged(SheetView& sheet, PyObject* title, const std::vector<Write>& plan) {
    const std::vector<xl::MergedRange> ranges = sheet.merged();
    if (ranges.empty()) return;
    for (const Write& w : plan)
        for (const xl::MergedRange& m : ranges) {
            if (w.row < m.min_row || w.row > m.max_row || w.column < m.min_col || w.column > m.max_col) continue;
            Ref label = sheet::title_in_reference(title);
            Ref cell = location({title, w.row, w.column, w.name.get()});
            Ref message = check(PyUnicode_FromFormat(
                "%U!%U: the save would write %U, which lies in this merged range; unmerge it first (nothing was "
                "written)",
                label.get(), m.coord.get(), cell.get()));
            PyErr_SetObject(PyExc_ValueError, message);
            raise();
        }
}

// The load's entry for `name`, or null.
PyObject* entry_of(PyObject* entries, PyObject* name) {
    PyObject* entry = PyDict_GetItemWithError(entries, name);
    if (!entry && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
        PyErr_Clear();
    }
    return entry;
}

Py_ssize_t row_of(PyObject* entry) {
    const Py_ssize_t row = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, sheet::kRow));
    if (row == -1 && PyErr_Occurred()) raise();
    return row;
}

// Row numbers, a bit each.
class RowSet {
public:
    void insert(Py_ssize_t row) {
        if (row < 0) return;
        if ((size_t)row >= bits_.size()) bits_.resize((size_t)row + 1 + (size_t)row / 2);
        bits_[(size_t)row] = true;
    }
    bool count(Py_ssize_t row) const { return row >= 0 && (size_t)row < bits_.size() && bits_[(size_t)row]; }

private:
    std::vector<bool> bits_;
};

// One registered parameter: its record's attributes as the save read them.
struct Row {
    Ref name;
    std::unique_ptr<Ref[]> cells;  // the record's attributes; dropped when every cell is kept
    PyObject* entry = nullptr;  // the load's entry, when it is written where it was loaded from
    uint32_t row = 0;           // 0 until placed
    Reading reading = Reading::Raw;
    bool teval = false;
    bool keep[kColumns] = {};   // cells left as they are
};

// The table read, and what each of its cells gets, before anything is written.
class Decision {
public:
    Decision(const Call& c, PyObject* self) : c_(c), self_(self), forms_{c, Ref()} {}

    // Reads the table: title, load record, every record's attributes in
    // order. `existed`: whether the workbook has the table's worksheet.
    void read_table(Ref title, bool existed) {
        const Names& n = c_.n();
        title_ = std::move(title);
        existed_ = existed;
        loaded_ = sheet::find_load_record(c_, self_, record_);
        // Cells are left as they are, and rows where they were, only in the
        // worksheet the table was loaded from.
        same_sheet_ = loaded_ && existed && eq(record_.title, title_);
        names_ = getattr(self_, n.all_names);
        const Py_ssize_t count = PyObject_Length(names_);
        if (count < 0) PyErr_Clear();
        else rows_.reserve((size_t)count);
        Ref it = check(PyObject_GetIter(names_));
        while (Ref name = Ref::steal(PyIter_Next(it))) {
            Row r;
            r.cells.reset(new Ref[kColumns]);
            Ref para = getattr(self_, name);
            const bool teval = truth(check(PyObject_RichCompare(getattr(para, n.type), n.eval_type, Py_EQ)));
            PyObject* const attributes[kColumns] = {n.desc, n.value, n.low, n.up, n.unit, n.name, n.type};
            for (int i = 0; i < kColumns; ++i) r.cells[i] = getattr(para, attributes[i]);
            r.teval = teval;
            r.entry = same_sheet_ ? entry_of(record_.entries, name) : nullptr;
            if (r.entry) {
                const Py_ssize_t at = row_of(r.entry);
                r.row = at > 0 && at <= (Py_ssize_t)formula::kMaxRow ? (uint32_t)at : 0;
                // The typed cells are read by the row's type: a new type writes them anew.
                const bool type_kept = sheet::unchanged(PyTuple_GET_ITEM(r.entry, sheet::kFirstCell + kColumns - 1),
                                                        r.cells[kColumns - 1]);
                bool all_kept = true;
                for (int column = 1; column <= kColumns; ++column) {
                    const bool typed = column >= 2 && column <= 4;
                    r.keep[column - 1] = (!typed || type_kept) &&
                                         sheet::unchanged(PyTuple_GET_ITEM(r.entry, sheet::kFirstCell + column - 1),
                                                          r.cells[column - 1]);
                    all_kept = all_kept && r.keep[column - 1];
                }
                if (all_kept) r.cells.reset();
            }
            // The row's reading, where a cell of it is written.
            if (r.cells) r.reading = reading_of(n, r.cells[kColumns - 1], r.teval);
            r.name = std::move(name);
            rows_.push_back(std::move(r));
        }
        if (PyErr_Occurred()) raise();
    }

    // The cells of rows in place that the save may write: the scan keeps them.
    pkg::CellTable<char> wanted() const {
        pkg::CellTable<char> out;
        for (const Row& r : rows_)
            if (r.entry)
                for (int column = 1; column <= kColumns; ++column)
                    if (!r.keep[column - 1]) out.put(pkg::key((uint32_t)r.row, (uint32_t)column));
        out.settle();
        return out;
    }

    // Places every row and works out every cell written; refuses what
    // cannot be written, before anything is.
    void decide(SheetView* sheet) {
        const Names& n = c_.n();
        Ref zero = integer(0);
        PyObject* max_empty_row = loaded_ ? record_.max_empty_row.get() : zero.get();
        // The parameter rows a load reads now, in order, and where they end.
        std::vector<std::pair<Py_ssize_t, Ref>> named;
        Py_ssize_t region_end = 1, max_row = 0;
        if (sheet) {
            // The Name cells of rows loaded into the table are not kept: those
            // rows are written in place.
            RowSet loaded_rows;
            for (const Row& r : rows_)
                if (r.entry) loaded_rows.insert(r.row);
            max_row = sheet->max_row();
            for (Py_ssize_t row : sheet->name_rows(2, max_row)) {
                Ref content = sheet->name(row);
                if (!is_name(n, content)) continue;
                if (ends_table(max_empty_row, row - region_end - 1)) break;
                named.emplace_back(row, loaded_rows.count(row) ? Ref() : std::move(content));
                region_end = row;
            }
        }
        // Rows: in place after a load from this sheet, new ones after the
        // table; a table not loaded from this sheet from row 2 in its order.
        Py_ssize_t first_new = 0, last = 1;
        if (same_sheet_) {
            Py_ssize_t end = region_end;
            for (const Row& r : rows_)
                if (r.entry && r.row > end) end = r.row;
            first_new = end + 1;
            Py_ssize_t next = first_new;
            for (Row& r : rows_)
                if (!r.entry) r.row = (uint32_t)std::min<Py_ssize_t>(next++, (Py_ssize_t)UINT32_MAX);
            last = next - 1;
            if (last < first_new) first_new = 0;
        } else {
            Py_ssize_t next = 2;
            for (Row& r : rows_) r.row = (uint32_t)std::min<Py_ssize_t>(next++, (Py_ssize_t)UINT32_MAX);
            last = next - 1;
        }

        for (Row& r : rows_) {
            if (!r.cells) continue;
            if (sheet && r.entry) check_still_there(*sheet, r);
            for (int column = 1; column <= kColumns; ++column) {
                if (r.keep[column - 1]) continue;
                PyObject* v = r.cells[column - 1];
                const bool typed = column >= 2 && column <= 4;
                const Where where{title_, r.row, column, r.name};
                const Reading reading = typed ? r.reading : Reading::Raw;
                Ref content = forms_.form(where, reading, v);
                check_reads_back(c_, where, reading, content, v);
                if (sheet) {
                    if (content.get() == Py_None && sheet->known_empty(r.row, column)) continue;
                    if (sheet->holds(r.row, column, content)) continue;
                    // A value equal to the one loaded, in a row of the same
                    // type, whose cell still holds what the load read from it.
                    if (r.entry && (!typed || type_kept_of(r)) && equal_loaded(r.entry, column, v)) {
                        PyObject* raw = PyTuple_GET_ITEM(
                            r.entry, typed ? sheet::kRawValue + column - 2 : sheet::kFirstCell + column - 1);
                        if (sheet->holds_loaded(r.row, column, raw)) continue;
                    }
                }
                plan_.push_back({r.row, column, std::move(content), r.name.copy()});
            }
        }
        if (!sheet) return;

        // A row of the region that a later load would read after the row its
        // name is written to would replace what the save wrote: emptied in
        // columns A to G. Rows of unregistered names are not the table's.
        RowSet written_rows;
        for (const Row& r : rows_) written_rows.insert(r.row);
        Ref rows_by_name;  // where each registered name is written, made when first needed
        for (const auto& nr : named) {
            const Py_ssize_t row = nr.first;
            if (written_rows.count(row) || !nr.second) continue;
            if (!rows_by_name) {
                rows_by_name = check(PyDict_New());
                for (const Row& r : rows_) {
                    Ref at = check(PyLong_FromSsize_t(r.row));
                    if (PyDict_SetItem(rows_by_name, r.name, at) < 0) {
                        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
                        PyErr_Clear();
                    }
                }
            }
            Py_ssize_t at = 0;
            if (!written_at(rows_by_name, nr.second, at) || at > row) continue;
            for (int column = 1; column <= kColumns; ++column)
                if (!sheet->known_empty(row, column)) plan_.push_back({row, column, none(), Ref()});
        }
        if (first_new && last >= first_new) {
            // The table grows past its region: the rows it now takes must be
            // empty, and no name may follow close enough to join it on the
            // next load.
            for (Py_ssize_t row = first_new; row <= last && row <= max_row; ++row)
                for (int column = 1; column <= kColumns; ++column)
                    if (sheet->occupied(row, column))
                        refuse_row(title_, row, "the grown table would overwrite what this row holds in columns A to G",
                                   nullptr);
        } else if (!same_sheet_ && last > region_end) {
            for (Py_ssize_t row = region_end + 1; row <= last && row <= max_row; ++row)
                for (int column = 1; column <= kColumns; ++column)
                    if (sheet->occupied(row, column))
                        refuse_row(title_, row, "the grown table would overwrite what this row holds in columns A to G",
                                   nullptr);
        }
        if (last > region_end || (first_new && last >= first_new)) {
            const Py_ssize_t reach = last + 1 + joining_rows(max_empty_row, max_row);
            for (Py_ssize_t row : sheet->name_rows(last + 1, reach < max_row ? reach : max_row)) {
                Ref content = sheet->name(row);
                if (is_name(n, content))
                    refuse_row(title_, row, "the next load would read this row into the grown table: it holds the name",
                               content);
            }
        }
        check_merged(*sheet, title_, plan_);
    }

    const std::vector<Write>& plan() const { return plan_; }
    PyObject* title() const { return title_.get(); }

private:
    // A row written in place must still be the parameter's: a sheet whose
    // rows moved since the load (rows inserted or deleted above) is refused
    // rather than written into the wrong row.
    void check_still_there(SheetView& sheet, const Row& r) {
        PyObject* loaded = PyTuple_GET_ITEM(r.entry, sheet::kFirstCell + kNameColumn - 1);
        Ref now = sheet.name((Py_ssize_t)r.row);
        if (now.get() == loaded || (Py_TYPE(now.get()) == Py_TYPE(loaded) && eq(now, loaded))) return;
        Ref label = sheet::title_in_reference(title_);
        Ref message = check(PyUnicode_FromFormat(
            "%U row %u: the parameter %S was loaded from this row, which holds %R now: the sheet changed since "
            "it was loaded; load it again (nothing was written)",
            label.get(), (unsigned)r.row, r.name.get(), now.get()));
        PyErr_SetObject(PyExc_ValueError, message);
        raise();
    }
    static bool type_kept_of(const Row& r) {
        return sheet::unchanged(PyTuple_GET_ITEM(r.entry, sheet::kFirstCell + kColumns - 1), r.cells[kColumns - 1]);
    }
    // Whether `v` equals what the load made of the cell: plain values of one
    // type, compared by the interpreter's own ==.
    static bool equal_loaded(PyObject* entry, int column, PyObject* v) {
        PyObject* loaded = PyTuple_GET_ITEM(entry, sheet::kFirstCell + column - 1);
        const bool plain = PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v);
        if (!plain || Py_TYPE(loaded) != Py_TYPE(v)) return false;
        const int same = PyObject_RichCompareBool(loaded, v, Py_EQ);
        if (same < 0) raise();
        return same == 1;
    }

    // The row the name in a Name cell (as it is, or stripped of blanks) is written to.
    bool written_at(PyObject* rows_by_name, PyObject* content, Py_ssize_t& row) {
        const Names& n = c_.n();
        PyObject* at = PyDict_GetItemWithError(rows_by_name, content);
        if (!at) {
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
                PyErr_Clear();
            }
            Ref stripped = call_method(str(content), n.strip);
            at = PyDict_GetItemWithError(rows_by_name, stripped);
            if (!at) {
                if (PyErr_Occurred()) raise();
                return false;
            }
        }
        row = PyLong_AsSsize_t(at);
        return true;
    }

    const Call& c_;
    PyObject* self_;
    Forms forms_;
    Ref title_, names_;
    bool existed_ = false, loaded_ = false, same_sheet_ = false;
    sheet::LoadRecord record_;
    std::vector<Row> rows_;
    std::vector<Write> plan_;
};

TP_ARGUMENTS(SaveArgs, self, book);

// save(self, book)
Ref sheet_save(const Call& c, const SaveArgs& a) {
    PyObject* self = a.self;
    PyObject* book = a.book;
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) raise();
    }
    Ref title = getattr(self, c.n().sheet_name_attr);
    const bool existed = xl::has_sheet(c, book, title);
    xl::SheetWriter sheet(c, existed ? xl::sheet(c, book, title) : xl::create_sheet(c, book, title));
    if (!existed) {
        for (int column = 1; column <= kColumns; ++column) sheet.write(1, column, text(layout::kHeader[column - 1]));
    }
    Decision decision(c, self);
    decision.read_table(std::move(title), existed);
    LibraryView view(sheet);
    decision.decide(existed ? &view : nullptr);
    for (const Write& w : decision.plan()) {
        try {
            sheet.write(w.row, w.column, w.content);
        } catch (const PyError&) {
            relocate(c, {decision.title(), w.row, w.column, w.name.get()});
        }
    }
    return none();
}

// --- into the package ----------------------------------------------------------

// A float as office programs write it: the shortest digits that read back as
// it, a whole number without ".0".
std::string float_digits(double d) {
    char* s = PyOS_double_to_string(d, 'r', 0, 0, nullptr);
    if (!s) raise();
    std::string out(s);
    PyMem_Free(s);
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    return out;
}

// Days since the workbook's epoch of a date, time, date-time or duration,
// as the library counts them.
double serial_of(PyObject* v, bool date1904) {
    auto days_from_civil = [](long y, long m, long d) {
        y -= m <= 2;
        const long era = (y >= 0 ? y : y - 399) / 400;
        const long yoe = y - era * 400;
        const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    if (PyDelta_Check(v))
        return (PyDateTime_DELTA_GET_DAYS(v) * 86400.0 + PyDateTime_DELTA_GET_SECONDS(v) +
                PyDateTime_DELTA_GET_MICROSECONDS(v) / 1e6) / 86400.0;
    if (PyTime_Check(v))
        return (PyDateTime_TIME_GET_HOUR(v) * 3600.0 + PyDateTime_TIME_GET_MINUTE(v) * 60.0 +
                PyDateTime_TIME_GET_SECOND(v) + PyDateTime_TIME_GET_MICROSECOND(v) / 1e6) / 86400.0;
    const long epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
    long days = days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)) - epoch;
    if (!date1904 && days > 0 && days <= 60) days -= 1;
    double seconds = 0;
    if (PyDateTime_Check(v))
        seconds = PyDateTime_DATE_GET_HOUR(v) * 3600.0 + PyDateTime_DATE_GET_MINUTE(v) * 60.0 +
                  PyDateTime_DATE_GET_SECOND(v) + PyDateTime_DATE_GET_MICROSECOND(v) / 1e6;
    return days + seconds / 86400.0;
}

// The cell a content is written as.
pkg::CellWrite cell_write(const Where& w, PyObject* content, bool date1904) {
    pkg::CellWrite out;
    if (content == Py_None) return out;
    if (PyBool_Check(content)) {
        out.kind = pkg::Kind::boolean;
        out.value = content == Py_True ? "1" : "0";
    } else if (PyLong_Check(content)) {
        out.kind = pkg::Kind::number;
        out.value = utf8(Ref(check(PyLong_Type.tp_repr(content))));
    } else if (PyFloat_Check(content)) {
        out.kind = pkg::Kind::number;
        out.value = float_digits(PyFloat_AsDouble(content));
    } else if (PyUnicode_Check(content) || PyBytes_Check(content)) {
        out.kind = pkg::Kind::text;
        if (PyBytes_Check(content)) {
            // Bytes are stored as their UTF-8 text, as the library stores them.
            Ref decoded = Ref::steal(PyUnicode_FromEncodedObject(content, "utf-8", "strict"));
            if (!decoded) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise();
                refuse(w, content, "bytes are stored as UTF-8 text, and these are not UTF-8");
            }
            out.value = utf8(decoded);
        } else {
            out.value = utf8(content);
        }
        for (unsigned char ch : out.value)
            if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r')
                refuse(w, content, "a workbook cannot hold a text with a control character");
    } else if (is_time_value(content)) {
        out.kind = pkg::Kind::number;
        out.value = float_digits(serial_of(content, date1904));
        out.date_format = PyDelta_Check(content) ? 46 : PyTime_Check(content) ? 21 : PyDateTime_Check(content) ? 22 : 14;
    } else if (PyNumber_Check(content)) {
        // Other numbers (Decimal, numpy's): their value as a float.
        PyObject* f = PyNumber_Float(content);
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
            refuse(w, content, "it has no value as a float");
        }
        Ref number = Ref::steal(f);
        out.kind = pkg::Kind::number;
        out.value = float_digits(PyFloat_AS_DOUBLE(number.get()));
    } else {
        refuse(w, content, "a cell holds numbers, texts, truth values, dates and times only");
    }
    return out;
}

}  // namespace

bool is_own_save(const Call& c, PyObject* table) {
    Ref method = getattr(table, c.n().save);
    return PyMethod_Check(method.get()) && PyMethod_GET_SELF(method.get()) == table &&
           is_own_function(c, PyMethod_GET_FUNCTION(method.get()), kSheetSave.impl);
}

bool save_into_package(const Call& c, PyObject* self, pkg::BookWriter& writer, bool date1904) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) raise();
    }
    Ref title = getattr(self, c.n().sheet_name_attr);
    if (!PyUnicode_CheckExact(title.get())) return false;
    const int index = writer.sheet_index(utf8(title));
    Decision decision(c, self);
    decision.read_table(title.copy(), index >= 0);
    std::unique_ptr<PackageView> view;
    if (index >= 0) {
        view.reset(new PackageView(decision.wanted()));
        writer.scan(index, *view);
        view->resolve(writer.package());
    }
    decision.decide(view.get());
    pkg::SheetEdit edit;
    if (index < 0)
        for (int column = 1; column <= kColumns; ++column) {
            pkg::CellWrite header;
            header.kind = pkg::Kind::text;
            header.value = layout::kHeader[column - 1];
            edit.writes[pkg::key(1, (uint32_t)column)] = header;
        }
    for (const Write& w : decision.plan()) {
        const Where where{decision.title(), w.row, w.column, w.name.get()};
        if (w.row > (Py_ssize_t)formula::kMaxRow)
            refuse(where, w.content, "the row lies beyond the last row a worksheet has");
        edit.writes[pkg::key((uint32_t)w.row, (uint32_t)w.column)] = cell_write(where, w.content, date1904);
    }
    if (index >= 0) writer.set(index, std::move(edit));
    else writer.add_sheet(utf8(title), std::move(edit));
    return true;
}

TP_MEMBER(kSheetSave, sheet_members, 220,
          method<SaveArgs, sheet_save>("save", "(self, book)"));

}  // namespace tp
