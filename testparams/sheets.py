"""Raw cells of a parameter workbook, read as loading reads them.

The tool reads cells itself to find the row and column that a problem
belongs to and what loading cannot show: error cells, formulas without a
stored result, merged cells.  The parameters themselves always come from
``orv_testparameters`` (see loading.py).

A sheet's values are read as ``load_sheet`` reads them: openpyxl's read-only
workbook with stored results in place of formulas (``data_only``), every row
that the sheet's data holds, columns A to G.  What the sheet part holds
besides values comes from the package's private extension module.
"""
import collections
import os

import openpyxl
from openpyxl.utils.cell import range_boundaries

import _testparams as _core
from testparams.errors import CliError, at, describe_exception, location
from testparams.layout import FIRST_ROW, HEADER, NAME_COL, cell_ref, is_blank

# One worksheet row: its 1-based number and the contents of columns A..G.
Row = collections.namedtuple("Row", "row cells")
# A formula cell of columns A..G: its text and whether the file stores a result.
Formula = collections.namedtuple("Formula", "text has_result")
# A merged range: its text (B3:C4) and bounds.
Merged = collections.namedtuple("Merged", "ref min_row min_col max_row max_col")

WIDTH = len(HEADER)
BOOK_SUFFIXES = (".xlsx", ".xlsm")


class SheetScan(object):
    """What one pass over a worksheet found."""

    def __init__(self, title, rows, error_cells, formulas, merged, path=None):
        self.title = title
        self.path = path
        self.rows = rows                # Row, in sheet order; rows without cells left out
        self.error_cells = error_cells  # {(row, col)} holding an error value
        self.formulas = formulas        # {(row, col): Formula}
        self.merged = merged            # [Merged]
        self._layout = None

    def stale_results(self):
        """[(row, col, formula, stored, computed)] of the formula cells of
        A..G whose stored result is not what the formula computes."""
        if not self.formulas or self.path is None:
            return []
        return _core.stale_results(self.path, self.title, WIDTH) or []

    @property
    def layout(self):
        if self._layout is None:
            self._layout = SheetLayout(self.rows)
        return self._layout


class SheetLayout(object):
    """How the rows of one worksheet fall into the parameter table."""

    def __init__(self, rows):
        self.header = rows[0] if rows and rows[0].row == 1 else None
        body = [row for row in rows if row.row >= FIRST_ROW]
        inside, self.end_row = _core.table_extent(
            [(row.row, is_blank(row.cells[NAME_COL - 1])) for row in body])
        inside = set(inside)
        self.reachable = [row for row in body if row.row in inside]  # named rows that loading reads
        # named rows below the empty row that ends the table (end_row)
        self.unreachable = [] if self.end_row is None else [
            row for row in body if row.row > self.end_row and not is_blank(row.cells[NAME_COL - 1])]

    @property
    def last_row(self):
        """The last row that the table spans (the header when it is empty)."""
        return self.reachable[-1].row if self.reachable else 1

    def rows_by_name(self):
        """{name: row number} of the reachable rows; for a repeated name the
        last row, whose record loading keeps."""
        return dict((row.cells[NAME_COL - 1], row.row) for row in self.reachable)

    def repeated_names(self):
        """(row, first_row) for each reachable row whose name an earlier row holds."""
        first = {}
        repeats = []
        for row in self.reachable:
            name = row.cells[NAME_COL - 1]
            if name in first:
                repeats.append((row, first[name]))
            else:
                first[name] = row.row
        return repeats


class RawBook(object):
    """A workbook opened read-only with openpyxl, as ``load_sheet`` opens it."""

    def __init__(self, path):
        self.path = path
        self._scans = {}
        self._book = open_workbook(path)
        self.sheetnames = [sheet.title for sheet in self._book.worksheets]  # no chart sheets

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        if self._book is not None:
            self._book.close()
        self._book = None

    def scan(self, sheetname, progress=None):
        """The SheetScan of a sheet, read once."""
        if sheetname not in self._scans:
            self._scans[sheetname] = scan_sheet(self.path, self._book[sheetname], progress)
        return self._scans[sheetname]

    def layout(self, sheetname):
        return self.scan(sheetname).layout

    def select_sheets(self, requested):
        """The named sheets in the order given (all sheets when none is named)."""
        if not requested:
            return list(self.sheetnames)
        chosen = []
        for name in requested:
            if name not in self.sheetnames and name in self._book.sheetnames:
                raise CliError('%s: sheet "%s" is a chart sheet, not a parameter sheet'
                               % (self.path, name), **at(self.path, name))
            if name not in self.sheetnames:
                raise CliError('%s: no sheet named "%s" (sheets: %s)'
                               % (self.path, name, ", ".join(self.sheetnames) or "none"),
                               **at(self.path))
            if name not in chosen:
                chosen.append(name)
        return chosen


def check_readable(path):
    """Refuse plainly what openpyxl would refuse with a puzzling message."""
    if os.path.isdir(path):
        raise CliError("%s: is a directory, not a workbook" % path, **at(path))
    if not os.path.exists(path):
        raise CliError("%s: no such file" % path, **at(path))
    if not os.access(path, os.R_OK):
        raise CliError("%s: permission denied" % path, **at(path))


def open_workbook(path):
    check_readable(path)
    try:
        return openpyxl.load_workbook(path, read_only=True, data_only=True)
    except PermissionError:
        raise CliError("%s: permission denied" % path, **at(path))
    except Exception as exc:
        raise CliError("%s: cannot read as a workbook: %s" % (path, describe_exception(exc)),
                       **at(path))


def scan_sheet(path, sheet, progress=None):
    """One pass of openpyxl's read-only reader over a worksheet, and what the
    sheet part holds besides values."""
    try:
        found = _core.scan_sheet(path, sheet.title, WIDTH)
    except Exception as exc:
        raise CliError("%s: cannot read the sheet: %s" % (location(path, sheet.title),
                                                          describe_exception(exc)),
                       **at(path, sheet.title))
    found = found or {"formulas": {}, "errors": set(), "unreadable": [], "merged": []}
    rows = []
    number = 0
    try:
        sheet.reset_dimensions()
        for number, values in enumerate(sheet.iter_rows(max_col=WIDTH, values_only=True), 1):
            values = tuple(values)
            if len(values) != WIDTH:
                values = (values + (None,) * WIDTH)[:WIDTH]
            rows.append(Row(number, values))
            if progress is not None and not number % 1000:
                progress(number)
    except Exception as exc:
        failed = number + 1
        cells = sorted(cell for cell in found["unreadable"] if cell[0] == failed)
        where = ("%s!%s: cannot read the cell" % (location(path, sheet.title), cell_ref(*cells[0]))
                 if cells else "%s: cannot read row %d" % (location(path, sheet.title), failed))
        raise CliError("%s: %s" % (where, describe_exception(exc)),
                       **at(path, sheet.title, *(cells[0] if cells else (None, None))))
    formulas = dict((cell, Formula(text, has_result))
                    for cell, (text, has_result) in found["formulas"].items())
    merged = []
    for ref in found["merged"]:
        try:
            min_col, min_row, max_col, max_row = range_boundaries(ref)
        except ValueError:
            continue
        merged.append(Merged(ref, min_row, min_col, max_row, max_col))
    return SheetScan(sheet.title, rows, found["errors"], formulas, merged, path)


def find_workbooks(paths):
    """[(path, error)]: the paths given, folders searched recursively for
    .xlsx and .xlsm files (sorted, office lock files left out); error is a
    CliError for a path that holds no workbook."""
    found = []
    for path in paths:
        if not os.path.isdir(path):
            found.append((path, None))
            continue
        books = []
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(files):
                if name.lower().endswith(BOOK_SUFFIXES) and not name.startswith("~$"):
                    books.append(os.path.join(folder, name))
        if books:
            found.extend((book, None) for book in books)
        else:
            found.append((path, CliError("%s: folder holds no .xlsx or .xlsm workbook" % path,
                                         **at(path))))
    return found
