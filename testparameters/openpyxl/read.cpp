// Reading the rows of a worksheet.
#include "openpyxl/library.hpp"

namespace tp::xl {

// row_ starts one before first_row, so the first next() lands on first_row. end_ starts at
// first_row, so a sheet whose max_row is below first_row yields no rows at all.
Rows::Rows(const Call& c, PyObject* sheet, Py_ssize_t first_row, int columns, Py_ssize_t resume, size_t batch)
    : c_(c), sheet_(sheet), row_(first_row - 1), end_(first_row) {
    const Names& n = c.n();
    // For a read-only worksheet, the rows come from the library's iter_rows, from first_row and up
    // to `columns` columns. Its dimensions are reset first.
    if (is_exactly(c, sheet, Lib::ReadOnlyWorksheet)) {
        library_ = true;
        call_method(sheet, n.reset_dimensions);
        Ref iter_rows = getattr(sheet, n.iter_rows);
        Ref min_row = check(PyLong_FromSsize_t(first_row)), max_col = integer(columns);
        Ref rows = call_kw(iter_rows, {min_row, max_col, Py_True}, c.st.kw_iter_rows);
        rows_ = check(PyObject_GetIter(rows));
        // Skips the `resume` rows already delivered, and advances row_ with each one. For example,
        // first_row 2 and resume 3 skip rows 2 to 4 and leave row_ at 4, so the next row is
        // numbered 5. If the iterator ends early, the source is marked exhausted.
        for (; resume > 0; --resume, ++row_) {
            Ref skipped = Ref::steal(PyIter_Next(rows_));
            if (!skipped) {
                if (PyErr_Occurred()) raise();
                exhausted_ = true;
                break;
            }
        }
        // The batch size carries on the doubling from the size the caller passes in.
        batch_size_ = batch;
        return;
    }
    // Any other sheet is read cell by cell through sheet.cell over range(first_row, max_row + 1).
    // library_ is set only for the library's own editable Worksheet.
    library_ = is_exactly(c, sheet, Lib::Worksheet);
    Ref first = check(PyLong_FromSsize_t(first_row));
    if (truth(check(PyObject_RichCompare(getattr(sheet, n.max_row), first, Py_LT)))) return;
    // range(first_row, sheet.max_row + 1)
    Ref one = integer(1);
    Ref end = check(PyNumber_Add(getattr(sheet, n.max_row), one));
    Ref index = check(PyNumber_Index(end));
    // end_ is one past the last row: max_row 10 gives end_ 11.
    end_ = PyNumber_AsSsize_t(index, nullptr);
    if (end_ == -1 && PyErr_Occurred()) raise();
}

Rows::~Rows() {
    // Only a generator is closed, and that happens while any pending error is kept aside. A
    // failing close is reported as unraisable, because a destructor cannot throw.
    if (!rows_ || !PyGen_Check(rows_.get())) return;
    PendingError pending;
    PyObject* result = PyObject_CallMethodObjArgs(rows_, c_.n().close, nullptr);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(rows_);
}

// Pulls up to batch_size_ rows. An Exception raised after at least one row is stored and raised by
// next() only once the rows before it are taken. An error on the batch's first row, or a
// non-Exception, is raised at once.
void Rows::read_ahead() {
    batch_.clear();
    taken_ = 0;
    while (batch_.size() < batch_size_) {
        PyObject* row = PyIter_Next(rows_);
        if (!row) {
            if (!PyErr_Occurred()) {
                exhausted_ = true;
            } else {
                if (batch_.empty() || !PyErr_ExceptionMatches(PyExc_Exception)) raise();
                error_ = Ref::steal(compat::error_take());
            }
            break;
        }
        batch_.push_back(Ref::steal(row));
    }
    // The batch size doubles up to kMaxBatch: 1, 2, 4 and so on.
    if (batch_size_ < kMaxBatch) batch_size_ *= 2;
}

bool Rows::next() {
    if (rows_) {
        // When the batch is used up, a stored error is raised first. Otherwise the end is
        // reported, or another batch is read.
        if (taken_ == batch_.size()) {
            if (error_) {
                compat::error_raise(error_.release());
                raise();
            }
            if (exhausted_) {
                current_.reset();
                return false;
            }
            read_ahead();
            if (batch_.empty()) {
                current_.reset();
                return false;
            }
        }
        current_ = std::move(batch_[taken_++]);
        ++row_;
        return true;
    }
    if (row_ + 1 >= end_) return false;
    ++row_;
    row_number_ = check(PyLong_FromSsize_t(row_));
    return true;
}

Ref Rows::value(int column) {
    if (rows_) {
        // The library gives a tuple of the row's values, up to the last column asked for.
        if (PyTuple_CheckExact(current_.get())) {
            if (column <= PyTuple_GET_SIZE(current_.get())) return Ref::borrow(PyTuple_GET_ITEM(current_.get(), column - 1));
            return none();
        }
        Py_ssize_t size = PySequence_Size(current_);
        if (size < 0) raise();
        if (column > size) return none();
        return check(PySequence_GetItem(current_, column - 1));
    }
    const Names& n = c_.n();
    Ref cell = getattr(sheet_, n.cell);
    Ref column_number = integer(column);
    Ref found = call_kw(cell, {row_number_, column_number}, c_.st.kw_cell);
    return getattr(found, n.value);
}

}  // namespace tp::xl

namespace tp::xl {

// Stops as soon as the taker declines a row. Rows itself serves as that row's cell source.
void take_rows(Rows& rows, RowTaker& taker) {
    while (rows.next())
        if (!taker.take(rows.row(), rows)) return;
}

}  // namespace tp::xl
