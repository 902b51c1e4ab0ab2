"""Problems that ``testparams check`` looks for in parameter sheets."""
import collections
import os
import re
import shutil
import tempfile
import warnings
import zipfile

import openpyxl.reader.excel

import _testparams as _core
from testparams.errors import describe_exception
from testparams.layout import (BOOL_TYPES, BOOL_WORDS, HEADER, KNOWN_TYPES, NAME_COL, TYPE_COL,
                               VALUE_COL, VALUE_COLS, cell_ref, is_blank, is_number, normalised_type,
                               sheet_ref)
from testparams.loading import Replay

# row and col are None when a problem belongs to the whole sheet; name is the
# parameter's name where the problem belongs to one; last is the far corner
# (row, col) of a range; a note is said but is no problem (unless --strict).
Finding = collections.namedtuple("Finding", "sheet row col name message last note")
Finding.__new__.__defaults__ = (False,)
new_finding = tuple.__new__  # a Finding of all its fields, without the keywords' cost

# The variable types whose Value, Low and Up cells have findings of their own.
CELL_CHECKED_TYPES = frozenset(BOOL_TYPES + ("int",))
KNOWN_TYPE_SET = frozenset(KNOWN_TYPES)
# A header with fewer cells as expected than this is no parameter header.
HEADER_MATCHES_NEEDED = 4
# Beyond this a number converts to no float, and an instrument takes no such value.
FLOAT_MAX_BITS = 1024


def cell_name(col):
    return HEADER[col - 1]


def shown(value):
    """repr, or a short description of an integer too long to print."""
    if type(value) is float:
        return repr(value)
    if isinstance(value, int) and value.bit_length() > 3000:
        return "<integer of about %d digits>" % int(value.bit_length() * 0.30103)
    return repr(value)


class SheetCheck(object):
    """The findings of one sheet, and the records loading keeps."""

    def __init__(self, api, scan, support_eval, relative):
        self.sheet = scan.title
        self.findings = []
        self.records = {}
        layout = scan.layout
        if not self.check_header(layout):
            return
        replay = Replay(api, layout, support_eval)
        self.records = replay.records
        # row number -> Row, where a failure or formula is to be placed
        by_row = {row[0]: row for row in layout.reachable} \
            if replay.failures or scan.formulas else {}
        refused = not support_eval
        for failure in replay.failures:
            if (failure.row, failure.col) in scan.error_cells:
                continue  # said below, with the error
            type_cell = by_row[failure.row].cells[TYPE_COL - 1]
            if refused and normalised_type(type_cell) == "eval" and failure.col in VALUE_COLS:
                self.report(failure.row, failure.col, failure.name,
                            '"eval" %s cell not evaluated (--eval evaluates it: only for '
                            'workbooks you trust)' % cell_name(failure.col))
            else:
                self.report(failure.row, failure.col, failure.name,
                            "%s does not load, so neither does the sheet: %s"
                            % (cell_name(failure.col), describe_exception(failure.error)))
        # Only these rows can hold a cell finding: one of an error cell, or of
        # a "bool" or "int" row; the others are looked at for name and type.
        # The private extension module leaves out the rows that can give none
        # of these findings: a plain name, no error cell, a known type without
        # findings of its cells, or "int" cells that are whole numbers read as
        # themselves.
        error_rows = set(rownum for rownum, _col in scan.error_cells)
        types = {}  # Type cell -> its variable type
        known = KNOWN_TYPE_SET

        def type_of_note(type_cell):
            vtype = normalised_type(type_cell)
            if vtype == "int":
                return "whole"
            return vtype in CELL_CHECKED_TYPES or vtype is not None and vtype not in known

        converted = replay.converted
        report, check_cells = self.report, self.check_cells
        name_at, type_at = NAME_COL - 1, TYPE_COL - 1
        for row in _core.rows_of_note(layout.reachable, type_of_note, error_rows, converted):
            rownum, cells = row
            name, type_cell = cells[name_at], cells[type_at]
            if isinstance(name, str) and name != name.strip():
                report(rownum, NAME_COL, name, "name has leading or trailing blanks")
            try:
                vtype = types[type_cell]
            except KeyError:
                vtype = types[type_cell] = normalised_type(type_cell)
            except TypeError:  # no key: a cell content the readers do not give
                vtype = normalised_type(type_cell)
            if vtype is not None and vtype not in known and rownum in converted:
                report(rownum, TYPE_COL, name, 'unknown variable type "%s": loading fails '
                       'once a Value, Low or Up cell is filled' % type_cell)
            if vtype in CELL_CHECKED_TYPES or rownum in error_rows:
                check_cells(row, vtype, converted.get(rownum), scan)
        # Each row that loads keeps a record under its name: as many records
        # as rows, and no name repeats.
        no_repeats = not replay.failures and len(self.records) == len(layout.reachable)
        for row, first in [] if no_repeats else layout.repeated_names():
            name = row.cells[NAME_COL - 1]
            self.report(row.row, NAME_COL, name, "name repeats row %d; loading keeps this "
                        "row's record" % first)
        for row in layout.unreachable:
            self.report(row.row, NAME_COL, row.cells[NAME_COL - 1],
                        "never loaded: the empty Name cell in row %d ends the table"
                        % layout.end_row)
        for (rownum, col), formula in sorted(scan.formulas.items()):
            if rownum in by_row and not formula.has_result:
                self.report(rownum, col, by_row[rownum].cells[NAME_COL - 1],
                            "formula =%s has no stored result; loading reads an empty cell "
                            "(open and save the workbook in a spreadsheet program)"
                            % formula.text.lstrip("="))
        for rownum, col, text, stored, computed in scan.stale_results():
            if rownum in by_row:
                self.report(rownum, col, by_row[rownum].cells[NAME_COL - 1],
                            "formula %s stores %s but computes %s from the values it reads "
                            "(a program that does not compute wrote it; open and save the "
                            "workbook in a spreadsheet program)" % (text, stored, computed))
        bottom = max(layout.last_row, layout.end_row or 1)
        for merged in scan.merged:
            if merged.min_col <= len(HEADER) and merged.min_row <= bottom:
                self.findings.append(Finding(
                    self.sheet, merged.min_row, merged.min_col, None,
                    "merged cells in the table: loading reads only the first cell, and "
                    "saving refuses to write into them", (merged.max_row, merged.max_col)))
        # The records whose limits may say something: the private extension
        # module leaves out those without limits and, for absolute limits,
        # numbers in order.
        check_limits = self.check_limits
        for para, rownum in _core.records_of_note(self.records.values(), relative):
            check_limits(para, rownum, relative)
        self.findings.sort(key=lambda f: (f.row or 0, f.col or 0))

    def report(self, row, col, name, message):
        self.findings.append(new_finding(Finding, (self.sheet, row, col, name, message, None,
                                                   False)))

    def check_header(self, layout):
        """Header findings; False for a sheet that is no parameter sheet at all."""
        header = layout.header
        if header is None or all(is_blank(cell) for cell in header.cells):
            return True
        texts = [str(cell).strip().lower() if cell is not None else "" for cell in header.cells]
        matches = sum(text == expected.lower() for text, expected in zip(texts, HEADER))
        if matches < HEADER_MATCHES_NEEDED:
            self.findings.append(Finding(
                self.sheet, None, None, None,
                "not a parameter sheet: row 1 is no header %s (choose sheets with --sheet)"
                % ", ".join(HEADER), None))
            return False
        for col, (cell, expected) in enumerate(zip(header.cells, HEADER), 1):
            if is_blank(cell):
                self.report(1, col, None, 'header cell is empty where "%s" is expected'
                            % expected)
            elif texts[col - 1] != expected.lower():
                self.report(1, col, None, 'header reads "%s" where "%s" is expected (columns '
                            'are read by position)' % (cell, expected))
        return True

    def check_cells(self, row, vtype, converted, scan):
        """The findings of a row's Value, Low and Up cells."""
        rownum, cells = row
        name = cells[NAME_COL - 1]
        error_cells = scan.error_cells
        for index, col in enumerate(VALUE_COLS):
            content = cells[col - 1]
            if content is None:
                continue
            value = converted[index] if converted is not None else None
            if error_cells and (rownum, col) in error_cells:
                reads = "loading fails" if converted is None else "it reads as %r" % (value,)
                self.report(rownum, col, name, "%s cell holds the error %s; %s"
                            % (cell_name(col), content, reads))
            elif converted is None:
                continue
            elif vtype == "int":
                if type(content) is int and type(value) is int \
                        and value.bit_length() <= FLOAT_MAX_BITS:
                    continue  # a whole number read as itself
                self.check_int(rownum, col, name, content, value)
            elif vtype in BOOL_TYPES:
                self.check_bool(rownum, col, name, content, value)

    def check_bool(self, rownum, col, name, content, value):
        if isinstance(content, bool):
            return
        if is_number(content) and content in (0, 1):
            return
        if str(content).strip().lower() in BOOL_WORDS:
            return
        self.report(rownum, col, name, '"bool" %s %s is no usual word and reads as %s (write '
                    'true or false, yes or no, 1 or 0)' % (cell_name(col), shown(content), value))

    def check_int(self, rownum, col, name, content, value):
        if isinstance(value, int) and value.bit_length() > FLOAT_MAX_BITS:
            self.report(rownum, col, name, '"int" %s is a number of about %d digits, beyond '
                        'any float' % (cell_name(col), int(value.bit_length() * 0.30103)))
            return
        exact = content
        if isinstance(content, str):
            try:
                exact = float(content.strip())
            except ValueError:
                return
        if isinstance(exact, float) and exact == exact and exact != value:
            self.report(rownum, col, name, '"int" %s %s is cut to %s (write the whole number, '
                        'or make the row "float")' % (cell_name(col), shown(content), value))

    def check_limits(self, para, rownum, relative):
        low, up = para.low, para.up
        low_number, up_number = is_number(low), is_number(up)
        if not (low_number or up_number):
            return  # nothing to compare with
        value, name = para.value, para.name
        if low_number and up_number and low > up:
            self.report(rownum, VALUE_COLS[1], name, "low limit %s is above upper limit %s"
                        % (shown(low), shown(up)))
        if not is_number(value):
            return
        # A value outside absolute limits that look like offsets around it is
        # probably meant to be read in relative mode; say so.
        hint = ""
        if not relative and low_number and up_number and low < 0 < up:
            hint = "; read as relative limits (--relative) it is inside them"
        bound = beyond(value, low, True, relative) if low_number else None
        below = bound is not None
        if not below and up_number:
            bound = beyond(value, up, False, relative)
        if bound is not None:
            self.report(rownum, VALUE_COL, name, "value %s is %s its %s limit %s%s%s"
                        % (shown(value), "below" if below else "above",
                           "lower" if below else "upper", shown(bound),
                           (" (value + low)" if below else " (value + up)") if relative else "",
                           hint))


def beyond(value, limit, below, relative):
    """The bound (`limit`, or value + limit for a `relative` one) that `value`
    is below (`below`) or above; None where it is not, or cannot be compared."""
    try:
        bound = value + limit if relative else limit
        outside = value < bound if below else value > bound
    except (OverflowError, TypeError, ValueError):
        return None
    return bound if outside else None


def check_book(api, raw, sheetnames, support_eval, relative_sheets, progress=None):
    """Every finding of the named sheets, sheet by sheet (limits relative in
    `relative_sheets`), then the names that several sheets hold."""
    findings = []
    holders = collections.OrderedDict()  # name -> [(sheet, row)] in load order
    for sheetname in sheetnames:
        if progress is not None:
            progress(raw.path, sheetname, 0)
        scan = raw.scan(sheetname, progress and (lambda rows, s=sheetname: progress(raw.path, s,
                                                                                   rows)))
        result = SheetCheck(api, scan, support_eval, sheetname in relative_sheets)
        findings.extend(result.findings)
        if len(sheetnames) == 1:
            continue  # no name of one sheet overrides another
        for name, (para, rownum) in result.records.items():
            holders.setdefault(name, []).append((sheetname, rownum))
    for name, places in holders.items():
        if len(places) > 1:
            sheet, rownum = places[-1]
            others = ", ".join("%s!%s" % (sheet_ref(s), cell_ref(r, NAME_COL))
                               for s, r in places[:-1])
            # The look-up order at work, as designed: later sheets override.
            findings.append(Finding(sheet, rownum, NAME_COL, name,
                                    "overrides %s: a look-up in the book finds this one, of "
                                    "the sheet loaded last" % others, None, True))
    return findings


# Parts and sheet elements that openpyxl may not carry through a save; a
# workbook that holds none of them needs no trial save.
PLAIN_PARTS = ("[Content_Types].xml", "_rels/.rels", "xl/_rels/workbook.xml.rels",
               "xl/workbook.xml", "xl/styles.xml", "xl/sharedStrings.xml", "xl/calcChain.xml",
               "docProps/core.xml", "docProps/app.xml", "docProps/custom.xml")
SHEET_MARKS = (b"extLst", b"controls", b"oleObjects", b"customSheetViews", b"scenarios",
               b"cellWatches", b"protectedRanges", b"drawing", b"legacyDrawing", b"tableParts",
               b"smartTags", b"webPublishItems", b"dataConsolidate")
SHEET_MARK_TEXTS = tuple(mark.decode("ascii") for mark in SHEET_MARKS)
# A cell of ISO date text, which openpyxl stores as a number: its type
# attribute, quoted either way, with or without blanks around "=".
CELL_MARK = re.compile(rb"""\st\s*=\s*(["'])d\1""")
# Plain parts that may still hold what a save drops: defined names openpyxl
# does not write back (a name, not the empty list of names openpyxl itself
# writes), formatting runs of shared strings (kept only by openpyxl 3.1's
# rich text), ISO date texts it reads only in part.
PART_MARKS = {"xl/workbook.xml": (re.compile(rb"<([\w.-]+:)?definedName[\s/>]"),),
              "xl/sharedStrings.xml": (re.compile(rb"<r>|:r>"),)}


def ascii_based(data):
    """Whether an XML part spells its markup in ASCII bytes, as the marks
    above are searched for: not so in UTF-16 (a byte order mark, or a zero
    byte among the first characters) or UTF-32."""
    head = data[:4]
    return not (head.startswith((b"\xff\xfe", b"\xfe\xff")) or b"\x00" in head)


def may_drop(path, parts_read=None):
    """Whether the package holds anything beyond what openpyxl surely keeps.
    `parts_read` (RawBook.parts_read) tells of sheet parts read already what
    is looked for in them; of those only the first bytes are read again."""
    parts_read = parts_read or {}
    with zipfile.ZipFile(path) as archive:
        for name in archive.namelist():
            if name in PART_MARKS:
                data = archive.read(name)
                if not ascii_based(data) or any(mark.search(data) for mark in PART_MARKS[name]):
                    return True
                continue
            if name in PLAIN_PARTS or name.startswith("xl/theme/"):
                continue
            if not (name.startswith("xl/worksheets/sheet") and name.endswith(".xml")):
                return True
            if name in parts_read:
                with archive.open(name) as part:
                    head = part.read(4)
                iso_dates, outside = parts_read[name]
                if not ascii_based(head) or iso_dates or any(mark in outside
                                                             for mark in SHEET_MARK_TEXTS):
                    return True
                continue
            data = archive.read(name)
            if not ascii_based(data) or CELL_MARK.search(data):
                return True
            # Elements outside the sheet's rows: those before and after its data.
            start, end = data.find(b"<sheetData"), data.rfind(b"</sheetData>")
            outside = (data[:start], data[end:]) if 0 <= start < end else (data,)
            if any(mark in part for part in outside for mark in SHEET_MARKS):
                return True
    return False


def writer_takes(api, path, sheetnames):
    """Whether a save of the book with the given sheets loaded and unchanged
    is the module's own writer's, which carries every part over: the module's
    own save, with openpyxl's load_workbook bound in it, and a package that
    the writer patches (asked of the writer itself, nothing written)."""
    if getattr(api, "load_workbook", None) is not openpyxl.reader.excel.load_workbook:
        return False
    try:
        return _core.writer_takes(path, sheetnames)
    except Exception:
        return False  # a save would fail too: the trial save says so


def save_drops(api, path, sheetnames, support_eval, parts_read=None):
    """{sheet title or None (the workbook): what a save would drop}; empty
    when nothing goes. Nothing goes where the module's own writer saves;
    elsewhere openpyxl saves, and a save of a copy with the given sheets
    loaded tells what it drops. A package that holds nothing openpyxl may
    not keep loses nothing either way, and is not asked further."""
    if not may_drop(path, parts_read) or writer_takes(api, path, sheetnames):
        return {}
    return trial_save_drops(api, path, sheetnames, support_eval)


def trial_save_drops(api, path, sheetnames, support_eval):
    """What a save through openpyxl drops, found by a save of a copy."""
    with tempfile.TemporaryDirectory(prefix="testparams-") as folder:
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                book = api.BookParameters(copy, support_eval)
                for sheetname in sheetnames:
                    book.load_sheet(sheetname)
                book.save()
            except Exception:
                return {}  # what fails to load is a finding already
    # The save's warning carries what it names: (sheet or None, noun, count, words).
    drops = collections.OrderedDict()
    for warning in caught:
        for sheet, _noun, _count, words in getattr(warning.message, "dropped", ()):
            drops.setdefault(sheet, []).append(words)
    return dict((sheet, ", ".join(items)) for sheet, items in drops.items())


def drop_findings(drops):
    return [Finding(sheet, None, None, None, "a save drops what openpyxl cannot keep: %s" % items,
                    None) for sheet, items in drops.items()]
