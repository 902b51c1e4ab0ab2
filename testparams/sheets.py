"""Raw cells of a parameter workbook, read as loading reads them.

The tool reads cells itself to find the row and column that a problem
belongs to and what loading cannot show: error cells, formulas without a
stored result, merged cells.  The parameters themselves always come from
``orv_testparameters`` (see loading.py).

A sheet's values are read as ``load_sheet`` reads them, as openpyxl's read-only
workbook gives them with stored results in place of formulas (``data_only``):
every row that the sheet's data holds, columns A to G.  The package's private
extension module reads them, with what the sheet part holds besides values,
in one pass; where it cannot read a sheet as openpyxl would, openpyxl's public
reader does.
"""
import collections
import io
import os
import warnings
import zipfile

import openpyxl
from openpyxl.styles.numbers import BUILTIN_FORMATS, is_date_format, is_timedelta_format
from openpyxl.utils.cell import range_boundaries
from openpyxl.utils.datetime import MAC_EPOCH, WINDOWS_EPOCH, from_excel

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
# openpyxl 3.1's read-only reader reads duration formats as durations; 3.0's as dates.
DURATIONS = tuple(int(p) for p in openpyxl.__version__.split(".")[:2]) >= (3, 1)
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
        # (part, whether a cell is an ISO date text, the elements around the
        # rows as text) where the package reader read the sheet
        self.part_facts = None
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
        start = 0  # the rows come in ascending order
        while start < len(rows) and rows[start].row < FIRST_ROW:
            start += 1
        body = rows[start:]
        # named rows that loading reads
        self.reachable, self.end_row = _core.table_extent(body)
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
        names = [row.cells[NAME_COL - 1] for row in self.reachable]
        if len(set(names)) == len(names):
            return []  # the usual table: no name twice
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
    """A workbook as ``load_sheet`` reads it: its sheets listed and read by the
    package's private extension module, or by openpyxl's read-only workbook
    where that cannot tell as openpyxl would."""

    def __init__(self, path):
        self.path = path
        self._scans = {}
        self._book = None
        check_readable(path)
        titles = _core.sheet_titles(path)
        if titles is None:
            self._book = open_workbook(path)
            self.sheetnames = [sheet.title for sheet in self._book.worksheets]  # no chart sheets
            self._chart_sheets = [title for title in self._book.sheetnames if title not in self.sheetnames]
        else:
            self.sheetnames, self._chart_sheets = titles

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
            scan = native_scan(self.path, sheetname)
            if scan is None:
                if self._book is None:
                    self._book = open_workbook(self.path)
                scan = scan_sheet(self.path, self._book[sheetname], progress)
            self._scans[sheetname] = scan
        return self._scans[sheetname]

    def layout(self, sheetname):
        return self.scan(sheetname).layout

    def parts_read(self):
        """{part: (whether a cell is an ISO date text, the elements around
        the rows as text)} of the sheets scanned by the package reader."""
        return dict((scan.part_facts[0], scan.part_facts[1:]) for scan in self._scans.values()
                    if scan.part_facts is not None)

    def select_sheets(self, requested):
        """The named sheets in the order given (all sheets when none is named)."""
        if not requested:
            return list(self.sheetnames)
        chosen = []
        for name in requested:
            if name not in self.sheetnames and name in self._chart_sheets:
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


def date_kind(format_id, code):
    """What a cell style's number format makes of numbers, as openpyxl's
    read-only reader takes it: 1 dates, 2 durations (openpyxl 3.1 on), 0
    numbers."""
    if code is None:
        code = BUILTIN_FORMATS.get(format_id)
    if code is None or not is_date_format(code):
        return 0
    return 2 if DURATIONS and is_timedelta_format(code) else 1


def from_serial(value, duration, date1904):
    """A serial of a date cell as openpyxl's reader converts it; a serial
    beyond dates reads as the error text it gives."""
    try:
        return from_excel(value, MAC_EPOCH if date1904 else WINDOWS_EPOCH, timedelta=duration)
    except (OverflowError, ValueError):
        return "#VALUE!"


_DOCUMENTS = {}


def elements_read(leading, trailing):
    """Whether openpyxl reads a sheet made of the elements around a sheet's
    data (documents from read_values) without an error: the elements before
    and after the rows of a sheet are its, not the rows'. Asked of openpyxl's
    public reader, once per document."""
    for document in (leading, trailing):
        if not document:
            continue
        if document not in _DOCUMENTS:
            _DOCUMENTS[document] = _reads(document)
        if not _DOCUMENTS[document]:
            return False
    return True


def _reads(document):
    rels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    ml = "application/vnd.openxmlformats-officedocument.spreadsheetml"
    parts = {
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="%s.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="%s.worksheet+xml"/></Types>' % (ml, ml),
        "_rels/.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % rels,
        "xl/workbook.xml": '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="%s"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>' % rels,
        "xl/_rels/workbook.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
        'relationships"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/>'
        '</Relationships>' % rels,
        "xl/worksheets/sheet1.xml": document,
    }
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, text in parts.items():
            archive.writestr(name, text.encode("utf-8"))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            book = openpyxl.load_workbook(buffer, read_only=True, data_only=True)
            try:
                for _ in book["S"].iter_rows(values_only=True):
                    pass
            finally:
                book.close()
    except Exception:
        return False
    return True


def native_scan(path, title):
    """The SheetScan of a sheet read in one pass by the package's private
    extension module, or None where openpyxl must read it."""
    try:
        found = _core.read_values(path, title, date_kind, from_serial, Row)
    except Exception:
        return None
    if found is None or not elements_read(found["leading"], found["trailing"]):
        return None
    formulas = dict((cell, Formula(text, has_result))
                    for cell, (text, has_result) in found["formulas"].items())
    scan = SheetScan(title, found["rows"], found["errors"], formulas, merged_ranges(found["merged"]), path)
    scan.part_facts = (found["part"], found["iso_dates"], found["leading"] + found["trailing"])
    return scan


def merged_ranges(refs):
    merged = []
    for ref in refs:
        try:
            min_col, min_row, max_col, max_row = range_boundaries(ref)
        except ValueError:
            continue
        merged.append(Merged(ref, min_row, min_col, max_row, max_col))
    return merged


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
        for number, values in enumerate(sheet.iter_rows(min_row=1, max_col=WIDTH, values_only=True), 1):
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
    return SheetScan(sheet.title, rows, found["errors"], formulas, merged_ranges(found["merged"]),
                     path)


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
