"""The subcommands of ``testparams``: each takes the parsed arguments and the
module, prints its result and returns the exit status."""
import contextlib
import gc
import json
import os
import sys
import threading

from testparams.checks import check_book, drop_findings, save_drops
from testparams.errors import (EXIT_ERROR, EXIT_FOUND, EXIT_OK, CliError, at,
                               describe_exception, location)
from testparams.layout import (BOOL_TYPES, BOOL_WORDS, HEADER, NAME_COL, VALUE_COL, VALUE_COLS,
                               column_letter, normalised_type)
from testparams.loading import (formula_cells, load_sheets, sheet_holding, sheet_tables,
                                sheets_holding, unevaluated)
from testparams.render import (Colour, display, format_table, formula_shown, parameter_json,
                               quoted, table_row, to_json)
from testparams.saving import (AtomicTarget, fed_formulas, limits_of_row, os_error, same_file,
                               save_book)
from testparams.sheets import BOOK_SUFFIXES, RawBook, find_workbooks


def print_json(doc):
    print(json.dumps(doc, indent=2, ensure_ascii=False))


class Progress(object):
    """What is being read (workbook, sheet, rows done), on stderr, once the
    work has taken over two seconds; only on a terminal, so that nothing of
    it reaches a pipe or a file.  A thread writes it, as a load through the
    module reports no rows on its way."""

    DELAY = 2.0
    EVERY = 0.25

    def __init__(self, stream=None):
        self.stream = sys.stderr if stream is None else stream
        isatty = getattr(self.stream, "isatty", None)
        self.enabled = bool(isatty and isatty())
        self.state = None       # (book, sheet, rows or None) while reading
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.shown = False
        self.last = None
        self.thread = None

    def __enter__(self):
        if self.enabled:
            self.thread = threading.Thread(target=self.run, name="testparams-progress")
            self.thread.daemon = True
            self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.stopped.set()
        if self.thread is not None:
            self.thread.join()
        self.clear()

    def __call__(self, book, sheet=None, rows=None):
        self.state = (book, sheet, rows)

    def idle(self):
        """Nothing is being read: the line goes, so that output may follow."""
        with self.lock:
            self.state = None
            self.clear()

    def clear(self):
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False
            self.last = None

    def run(self):
        if self.stopped.wait(self.DELAY):
            return
        while not self.stopped.wait(self.EVERY):
            with self.lock:
                state = self.state
                if state is None:
                    continue
                book, sheet, rows = state
                text = "%s: sheet %s: %s" % (book, sheet, "loading" if rows is None
                                             else "%d rows read" % rows)
                if text != self.last:
                    self.stream.write("\r\033[K" + text)
                    self.stream.flush()
                    self.last = text
                    self.shown = True


# -- show ---------------------------------------------------------------------

def run_show(args, api):
    with RawBook(args.book) as raw, Progress() as progress:
        book = load_sheets(api, raw, raw.select_sheets(args.sheets), args.support_eval, progress)
        tables = sheet_tables(book)
        formulas = dict((name, formula_cells(raw, name)) for name, table in tables)
    if args.json:
        print_json({"book": args.book, "sheets": [
            {"name": name,
             "parameters": [parameter_json(getattr(table, p), formulas[name].get(p))
                            for p in table.parameter_names]}
            for name, table in tables]})
        return EXIT_OK
    blocks = []
    for name, table in tables:
        names = table.parameter_names
        title = 'sheet "%s": %d parameter%s' % (name, len(names), "" if len(names) == 1 else "s")
        if names:
            body = format_table([table_row(getattr(table, p), formulas[name].get(p))
                                 for p in names])
            blocks.append(title + "\n" + body)
        else:
            blocks.append(title)
    print("\n\n".join(blocks))
    return EXIT_OK


# -- get ----------------------------------------------------------------------

def find_parameter(book, path, name, sheet):
    if sheet is not None:
        para = book.get_parameter_from_sheet(name, sheet, False)
        if para is None:
            raise CliError('%s: no parameter named "%s"' % (location(path, sheet), name),
                           **at(path, sheet))
        return para
    para = book.get_parameter(name, False)
    if para is None:
        raise CliError('%s: no parameter named "%s" in any sheet' % (path, name), **at(path))
    return para


def refuse_unevaluated(path, sheetname, para, rows, fields=("value",)):
    """A value or limit the command needs that was not evaluated: its cell and --eval."""
    for field in fields:
        marker = getattr(para, field)
        if unevaluated(marker):
            col = VALUE_COLS[("value", "low", "up").index(field)]
            raise CliError(marker.message(), **at(path, sheetname, rows.get(para.name), col))


def run_get(args, api):
    with RawBook(args.book) as raw, Progress() as progress:
        sheets = raw.select_sheets([args.sheet] if args.sheet is not None else [])
        book = load_sheets(api, raw, sheets, args.support_eval, progress)
        para = find_parameter(book, args.book, args.name, args.sheet)
        sheetname = args.sheet if args.sheet is not None else sheet_holding(book, args.name)
        rows = raw.layout(sheetname).rows_by_name()
        formulas = formula_cells(raw, sheetname).get(args.name, {})
    relative = args.relative or sheetname in args.relative_sheets
    refuse_unevaluated(args.book, sheetname, para, rows,
                       ("value", "low", "up") if args.limits or args.relative or args.json
                       else ("value",))
    lines = [("value", formula_shown(para.value, formulas.get("value")))]
    limits = {}  # as compared: the stored limit, or in relative mode value + limit
    if args.limits or args.relative or args.json:
        mode = api.BookParameters.LIMIT_MODE_RELATIVE if relative \
            else api.BookParameters.LIMIT_MODE_ABSOLUTE
        for label, stored in (("low", para.low), ("up", para.up)):
            limits[label] = None
            if stored is not None:
                getter = book.get_low if label == "low" else book.get_up
                try:
                    limits[label] = getter(args.name, None, mode)
                except Exception as exc:
                    raise CliError('%s: cannot compute the relative %s limit of "%s" (value %s, '
                                   '%s %s): %s' % (args.book, label, args.name,
                                                   display(para.value), label, display(stored),
                                                   describe_exception(exc)),
                                   **at(args.book, sheetname))
            shown = limits[label] if relative and stored is not None \
                else formula_shown(limits[label], formulas.get(label))
            lines.append((label, shown))
    if args.json:
        doc = parameter_json(para, formulas)
        doc.update(sheet=sheetname, book=args.book, relative=relative,
                   low=to_json(limits["low"]), up=to_json(limits["up"]))
        print_json(doc)
        return EXIT_OK
    if not (args.limits or args.relative):
        print(display(lines[0][1]))
        return EXIT_OK
    for label, value in lines:
        print(("%-5s %s" % (label, display(value))).rstrip())
    return EXIT_OK


# -- set ----------------------------------------------------------------------

def refuse_lossy_save(raw, sheetname, para, rownum):
    """Stop when saving would change more than the one value: a repeated name
    (saving writes one row per name and empties the others), or a formula in
    the cell that the new value replaces."""
    layout = raw.layout(sheetname)
    for row, first in layout.repeated_names():
        raise CliError('%s: %s: name repeats row %d; saving writes one row per name and '
                       'empties the others (see testparams check; --force saves anyway)'
                       % (location(raw.path, sheetname, row.row, NAME_COL),
                          row.cells[NAME_COL - 1], first),
                       **at(raw.path, sheetname, row.row, NAME_COL))
    formula = raw.scan(sheetname).formulas.get((rownum, VALUE_COL))
    if formula is not None:
        raise CliError('%s: %s: the Value cell holds the formula =%s, which the new value '
                       'replaces (--force saves anyway)'
                       % (location(raw.path, sheetname, rownum, VALUE_COL), para.name,
                          formula.text.lstrip("=")), **at(raw.path, sheetname, rownum, VALUE_COL))


def convert_value(table, para, text, where, place):
    try:
        value = table._parse_value(text, para.type)
    except Exception as exc:
        raise CliError('%s: %s: VALUE %r does not convert to the type "%s": %s'
                       % (where, para.name, text, para.type, describe_exception(exc)), **place)
    vtype = normalised_type(para.type)
    stripped = text.strip()
    if vtype in BOOL_TYPES and stripped and stripped.lower() not in BOOL_WORDS:
        raise CliError('%s: %s: VALUE %r would read as %s; write true or false, yes or no, '
                       '1 or 0' % (where, para.name, text, value), **place)
    if vtype == "int" and stripped:
        try:
            exact = float(stripped)
        except ValueError:
            exact = None
        if exact is not None and exact == exact and exact != value:
            raise CliError('%s: %s: VALUE %r would read as %s in this "int" row'
                           % (where, para.name, text, value), **place)
    return value


def outside_limits(para, value, relative, recomputed=None):
    """Whether ``value`` lies outside the limits (``recomputed``: the limits
    that the save computes again from it)."""
    low = recomputed.get("low", para.low) if recomputed else para.low
    up = recomputed.get("up", para.up) if recomputed else para.up
    try:
        if relative:
            low = None if low is None else value + low
            up = None if up is None else value + up
        if low is not None and value < low:
            return "below its lower limit %s" % display(low)
        if up is not None and value > up:
            return "above its upper limit %s" % display(up)
    except (TypeError, ValueError, OverflowError):
        pass
    return None


def run_set(args, api):
    if args.output is not None:
        if same_file(args.output, args.book):
            raise CliError("%s: --output names BOOK itself (leave --output out to change BOOK)"
                           % args.output, **at(args.output))
        suffix = os.path.splitext(args.book)[1].lower()
        if os.path.splitext(args.output)[1].lower() != suffix or suffix not in BOOK_SUFFIXES:
            # A macro workbook keeps its macros and its type only under its own suffix.
            raise CliError("%s: --output must end in %s, as BOOK does"
                           % (args.output, suffix if suffix in BOOK_SUFFIXES else ".xlsx"))
    with RawBook(args.book) as raw:
        if args.sheet is not None:
            load = raw.select_sheets([args.sheet])
        else:
            load = raw.sheetnames
        with Progress() as progress:
            book = load_sheets(api, raw, load, args.support_eval, progress)
        para = find_parameter(book, args.book, args.name, args.sheet)
        if args.sheet is None:
            holders = sheets_holding(book, args.name)
            if len(holders) > 1:
                raise CliError('%s: "%s" is held by the sheets %s; choose one with --sheet'
                               % (args.book, args.name, ", ".join('"%s"' % s for s in holders)),
                               **at(args.book))
        sheetname = args.sheet if args.sheet is not None else sheet_holding(book, args.name)
        rownum = raw.layout(sheetname).rows_by_name().get(args.name)
        if not args.force:
            refuse_lossy_save(raw, sheetname, para, rownum)
    where = location(args.book, sheetname, rownum, VALUE_COL)
    place = at(args.book, sheetname, rownum, VALUE_COL)
    if not args.support_eval and normalised_type(para.type) == "eval":
        raise CliError('%s: %s: an "eval" value is written as Python, which only --eval reads '
                       'back (only for workbooks you trust)' % (where, para.name), **place)
    table = book.get_sheet_parameters(sheetname)
    old = para.value
    new = convert_value(table, para, args.value, where, place)
    recomputed = fed_formulas(args.book, sheetname, rownum, para, new)
    if not args.force:
        refuse_table_cells_without_result(args.book, recomputed)
    limits = limits_of_row(recomputed, sheetname, rownum)
    outside = outside_limits(para, new, args.relative, limits) if new is not None else None
    if args.output is None:
        for other in book.get_all_sheet_names():
            if other != sheetname:
                book.unload_sheet(other)
        table.set_value(args.name, new)
        save_book(book, args.book, args.force)
    else:
        try:
            target = AtomicTarget(args.output, source=args.book)
        except OSError as exc:
            raise CliError("%s: cannot write: %s" % (args.output, os_error(exc)), **at(args.output))
        try:
            with target:
                with RawBook(target.tmp) as copied:
                    copy = load_sheets(api, copied, [sheetname], args.support_eval)
                copy.get_sheet_parameters(sheetname).set_value(args.name, new)
                save_book(copy, args.output, args.force, target.named)
        except CliError as exc:
            raise CliError(target.named(exc.message), file=args.output, sheet=exc.sheet,
                           cell=exc.cell)
        except OSError as exc:
            raise CliError("%s: cannot write: %s" % (args.output, os_error(exc)), **at(args.output))
    if outside:
        print("testparams: warning: %s: %s: %s is %s" % (where, args.name, display(new), outside),
              file=sys.stderr)
    if args.json:
        print_json({"book": args.book, "sheet": sheetname, "cell": where, "name": args.name,
                    "value": to_json(new), "was": to_json(old), "output": args.output,
                    "outside_limits": outside is not None,
                    "recomputed": [r.json(to_json) for r in recomputed if r.computed],
                    "not_recomputed": [r.json(to_json) for r in recomputed if not r.computed]})
        return EXIT_OK
    said = ["%s = %s" % (field.capitalize(), shown(limits[field])) for field in ("low", "up") if field in limits]
    others = sum(1 for r in recomputed if r.computed) - len(said)
    if others:
        said.append("%d other formula%s" % (others, "" if others == 1 else "s"))
    print('%s: %s = %s (was %s)%s%s'
          % (where, args.name, shown(new), shown(old),
             "; %s recomputed" % ", ".join(said) if said else "",
             "" if args.output is None else ", written to %s" % args.output))
    return EXIT_OK


def refuse_table_cells_without_result(path, recomputed):
    """A save that would leave a cell of a parameter table without its result
    (a formula it cannot compute) is refused: loading would read None there."""
    left = [r for r in recomputed if not r.computed]
    if not left:
        return
    with RawBook(path) as raw:
        for r in left:
            row, col = r.row, r.col
            if col > len(HEADER) or r.sheet not in raw.sheetnames:
                continue
            if any(named.row == row for named in raw.layout(r.sheet).reachable):
                raise CliError('%s: %s would be left without a result: the save cannot compute it (%s); '
                               'an office program computes it when it opens the file (--force saves anyway)'
                               % (location(path, r.sheet, row, col), r.formula, r.reason),
                               **at(path, r.sheet, row, col))


def shown(value):
    return "(empty)" if value is None else display(value)


# -- check --------------------------------------------------------------------

def finding_json(path, finding):
    return {"location": finding_location(path, finding), "sheet": finding.sheet,
            "row": finding.row, "column": finding.col, "parameter": to_json(finding.name),
            "message": finding.message}


def finding_location(path, finding):
    return location(path, finding.sheet, finding.row, finding.col, finding.last)


def relative_sheets(args, sheets):
    """The sheets whose limits are offsets from the value."""
    return set(sheets) if args.relative else set(args.relative_sheets)


@contextlib.contextmanager
def collection_paused():
    """The cyclic garbage collector held off while a workbook is checked: the
    check makes some objects per cell (rows, converted values, records) and
    keeps them to its end, which the collector would otherwise go through
    again and again as they grow; it runs as usual afterwards."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def check_all(args, api, colour, progress):
    """Check each workbook in turn, printing its findings (unless --json);
    [(path, problems, notes, error)] and the exit status."""
    results = []
    status = EXIT_OK
    for path, error in find_workbooks(args.paths):
        findings = []
        if error is None:
            try:
                with collection_paused(), RawBook(path) as raw:
                    sheets = raw.select_sheets(args.sheets)
                    findings = check_book(api, raw, sheets, args.support_eval,
                                          relative_sheets(args, sheets), progress)
                    parts_read = raw.parts_read()
                findings += drop_findings(save_drops(api, path, sheets, args.support_eval,
                                                     parts_read))
                if args.strict:
                    findings = [f._replace(note=False) for f in findings]
            except CliError as exc:
                error = exc
            except Exception as exc:
                error = CliError("%s: %s" % (path, describe_exception(exc)))
            progress.idle()
        if error is not None:
            if path in args.paths[1:] and not os.path.exists(path) \
                    and not path.lower().endswith(BOOK_SUFFIXES):
                error = CliError("%s (to choose a sheet, write --sheet %s)" % (error.message, path))
            print("testparams: error: %s" % error.message, file=sys.stderr)
            status = EXIT_ERROR
        problems = [f for f in findings if not f.note]
        notes = [f for f in findings if f.note]
        if problems and status == EXIT_OK:
            status = EXIT_FOUND
        results.append((path, problems, notes, error))
        if args.json or error is not None:
            continue
        lines = []
        sheet_locations = {None: None}  # sheet -> location(path, sheet) + "!"
        letters = {}  # column -> its letters
        for finding in findings:
            sheet, row, col, name, message, last, note = finding
            try:
                in_sheet = sheet_locations[sheet]
            except KeyError:
                in_sheet = sheet_locations[sheet] = location(path, sheet) + "!"
            if in_sheet is None or row is None or col is None or last is not None:
                where = finding_location(path, finding)
            else:  # a cell of a sheet: the most common place, put together here
                try:
                    where = in_sheet + letters[col] + str(row)
                except KeyError:
                    letters[col] = column_letter(col)
                    where = in_sheet + letters[col] + str(row)
            if colour.enabled:
                where = colour("location", where)
            name = "" if name is None else "%s: " % display(name)
            message = message.replace("\r", "\\r").replace("\n", "\\n")
            lines.append("%s: %s%s%s" % (where, "note: " if note else "", name, message))
        if lines:
            print("\n".join(lines))
        said = "" if not notes else " (%d note%s)" % (len(notes), "" if len(notes) == 1 else "s")
        if problems:
            print("%s: %d problem%s found%s" % (path, len(problems), "" if len(problems) == 1
                                                   else "s", said))
        else:
            print("%s: %s%s" % (path, colour("ok", "no problems found"), said))
    return results, status


def run_check(args, api):
    colour = Colour()
    with Progress() as progress:
        results, status = check_all(args, api, colour, progress)
    if args.json:
        print_json({"workbooks": [
            {"book": path, "error": None if error is None else error.message,
             "findings": [finding_json(path, f) for f in problems],
             "notes": [finding_json(path, f) for f in notes]}
            for path, problems, notes, error in results]})
    return status


# -- new ----------------------------------------------------------------------

INVALID_TITLE_CHARS = set("[]:*?/\\")


def validate_titles(path, titles):
    seen = set()
    for title in titles:
        problem = None
        if not title.strip():
            problem = "is empty"
        elif len(title) > 31:
            problem = "is longer than 31 characters"
        elif INVALID_TITLE_CHARS & set(title):
            problem = "contains one of the characters [ ] : * ? / \\"
        elif title.lower() in seen:
            problem = "is given twice (sheet titles ignore case)"
        if problem:
            raise CliError('%s: sheet title "%s" %s' % (path, title, problem), **at(path))
        seen.add(title.lower())


def run_new(args, api):
    if not args.book.lower().endswith(".xlsx"):
        raise CliError("%s: a new workbook's name must end in .xlsx, which the tools read back"
                       % args.book, **at(args.book))
    if os.path.isdir(args.book):
        raise CliError("%s: is a directory" % args.book, **at(args.book))
    if os.path.exists(args.book) and not args.force:
        raise CliError("%s: file exists (--force replaces it)" % args.book, **at(args.book))
    validate_titles(args.book, args.sheets)
    book = api.Workbook()
    book.remove(book.active)
    for title in args.sheets:
        table = api.SheetParameters(args.support_eval)
        table.sheet_rename(title)
        table.save(book)  # a new worksheet receives the header row
    try:
        with AtomicTarget(args.book) as target:
            book.save(target.tmp)
    except OSError as exc:
        raise CliError("%s: cannot write: %s" % (args.book, os_error(exc)), **at(args.book))
    if args.json:
        print_json({"book": args.book, "sheets": list(args.sheets), "header": list(HEADER)})
        return EXIT_OK
    print("%s: created with sheet%s %s (header: %s)"
          % (args.book, "" if len(args.sheets) == 1 else "s",
             ", ".join('"%s"' % s for s in args.sheets), ", ".join(HEADER)))
    return EXIT_OK


# -- diff ---------------------------------------------------------------------

DIFF_FIELDS = (("value", "value"), ("low", "low"), ("up", "up"), ("unit", "unit"),
               ("type", "type"), ("description", "desc"))


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and a != a and b != b:  # both NaN
        return True
    try:
        return bool(a == b)
    except Exception:
        return a is b


def changed_fields(old, new):
    changes = []
    for label, attr in DIFF_FIELDS:
        a, b = getattr(old, attr), getattr(new, attr)
        if not same(a, b):
            sa, sb = quoted(a), quoted(b)
            if sa == sb:  # e.g. 1 and 1.0, or True and 1
                sa, sb = "%s (%s)" % (sa, type(a).__name__), "%s (%s)" % (sb, type(b).__name__)
            changes.append((label, a, b, "%s %s -> %s" % (label, sa, sb)))
    return changes


def diff_sheet(name, old_table, new_table):
    """[(kind, sheet, parameter, text, changes)] of one sheet.

    Records are read as the tables' attributes, and names compared as sets:
    asking a table has_parameter for each name would scan its list each time.
    """
    entries = []
    old_names = old_table.parameter_names
    new_names = new_table.parameter_names
    old_set, new_set = set(old_names), set(new_names)
    for pname in old_names:
        if pname not in new_set:
            entries.append(("removed", name, pname, "removed %s (value %s)"
                            % (pname, quoted(getattr(old_table, pname).value)), []))
    for pname in new_names:
        if pname not in old_set:
            entries.append(("added", name, pname, "added %s (value %s)"
                            % (pname, quoted(getattr(new_table, pname).value)), []))
    for pname in new_names:
        if pname in old_set:
            changes = changed_fields(getattr(old_table, pname), getattr(new_table, pname))
            if changes:
                entries.append(("changed", name, pname, "changed %s: %s"
                                % (pname, ", ".join(c[3] for c in changes)), changes))
    return entries


def run_diff(args, api):
    with RawBook(args.old) as raw_old, RawBook(args.new) as raw_new:
        if args.sheets:
            for sheet in args.sheets:
                if sheet not in raw_old.sheetnames and sheet not in raw_new.sheetnames:
                    raise CliError('no sheet named "%s" in %s (sheets: %s) or %s (sheets: %s)'
                                   % (sheet, args.old, ", ".join(raw_old.sheetnames),
                                      args.new, ", ".join(raw_new.sheetnames)))
            wanted = list(dict.fromkeys(args.sheets))
        else:
            wanted = list(dict.fromkeys(raw_old.sheetnames + raw_new.sheetnames))
        with Progress() as progress:
            old_book = load_sheets(api, raw_old, [s for s in wanted if s in raw_old.sheetnames],
                                   args.support_eval, progress)
            new_book = load_sheets(api, raw_new, [s for s in wanted if s in raw_new.sheetnames],
                                   args.support_eval, progress)
    entries = []
    for sheet in wanted:
        old_table = old_book.get_sheet_parameters(sheet, False)
        new_table = new_book.get_sheet_parameters(sheet, False)
        if old_table is None or new_table is None:
            present = args.new if old_table is None else args.old
            entries.append(("sheet", sheet, None, "only in %s" % present, []))
            empty = api.SheetParameters()
            entries.extend(diff_sheet(sheet, empty if old_table is None else old_table,
                                      empty if new_table is None else new_table))
        else:
            entries.extend(diff_sheet(sheet, old_table, new_table))
    if args.json:
        print_json({"old": args.old, "new": args.new, "differences": [
            {"kind": kind, "sheet": sheet, "parameter": to_json(pname),
             "changes": [{"field": c[0], "old": to_json(c[1]), "new": to_json(c[2])}
                         for c in changes],
             "text": text}
            for kind, sheet, pname, text, changes in entries]})
        return EXIT_FOUND if entries else EXIT_OK
    if not entries:
        print("no differences")
        return EXIT_OK
    colour = Colour()
    print("--- %s\n+++ %s" % (args.old, args.new))
    for kind, sheet, pname, text, changes in entries:
        print('sheet "%s": %s' % (sheet, colour("changed" if kind == "sheet" else kind, text)))
    return EXIT_FOUND
