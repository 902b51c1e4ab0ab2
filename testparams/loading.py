"""Loading parameter sheets through ``orv_testparameters``.

Two ways: ``load_sheets`` lets the module load sheets from the file, and
``replay`` converts the rows of a scanned sheet one cell at a time through
the module's own ``_parse_value`` and ``Parameter``, registering them the way
``SheetParameters.load`` does, so that each cell that fails is known, not
only the first.

Without eval support the tools load "eval" cells as ``NotEvaluated`` markers
instead of failing the whole sheet: only what needs such a value fails.
"""
import collections

import _testparams as _core

from testparams.errors import CliError, at, describe_exception, location
from testparams.layout import NAME_COL, TYPE_COL, VALUE_COLS, normalised_type
from testparams.markers import EVAL_HINT, NotEvaluated, unevaluated

# A cell that failed to convert (col 2 to 4), or a row that failed to
# register under its name (col 6), with the exception.
Failure = collections.namedtuple("Failure", "row col name error")


def import_api():
    try:
        import orv_testparameters
    except ImportError as exc:
        raise CliError("cannot import orv_testparameters: %s" % describe_exception(exc))
    return orv_testparameters


def tool_table(api, support_eval, hint):
    """A table whose load makes NotEvaluated markers of "eval" cells where
    eval is not supported (the module's table refuses them), with ``hint``."""
    class ToolTable(api.SheetParameters):
        def _parse_value(self, variable_content, variableType, default_type="str"):
            if not support_eval and variable_content is not None:
                vtype = normalised_type(default_type if variableType is None else variableType)
                if vtype == "" or vtype is None:
                    vtype = normalised_type(default_type)
                text = str(variable_content).strip()
                if vtype == "eval" and text:
                    return NotEvaluated(text, hint)
            return api.SheetParameters._parse_value(self, variable_content, variableType,
                                                    default_type)

    return ToolTable(support_eval)


def place_markers(raw, sheetname, table):
    """Gives each NotEvaluated marker of a loaded table its cell."""
    rows = raw.layout(sheetname).rows_by_name()
    for name in table.parameter_names:
        record = getattr(table, name)
        for col, attr in zip(VALUE_COLS, ("value", "low", "up")):
            marker = getattr(record, attr)
            if unevaluated(marker):
                marker.where = "%s: %s" % (location(raw.path, sheetname, rows.get(name), col),
                                           name)


class Replay(object):
    """The rows of one sheet converted and registered as loading does."""

    NAMES_PER_TABLE = 256

    def __init__(self, api, layout, support_eval, markers=False):
        # With `markers`, "eval" cells are not evaluated but kept as markers,
        # as load_sheets loads them.
        table = tool_table(api, support_eval, None) if markers else api.SheetParameters(support_eval)
        parse = table._parse_value
        self.records = {}        # name -> (Parameter, row) of the row that loading keeps
        self.converted = {}      # row -> (value, low, up) as converted
        self.failures = []
        registered = set()
        # A table of its own refuses what the sheet's table would: reserved
        # and non-text names. Whether set_parameter refuses a record depends
        # on the record and the table's class alone, not on the names
        # registered before it, so the names go into a fresh table every
        # NAMES_PER_TABLE: a table's set_parameter looks through its whole
        # list of names at every call, which over one table for all rows grows
        # with the rows squared (a second of 100,000 rows).
        # The rows are converted and registered natively (the same calls, in
        # the same order); a row whose conversion or registration fails stops
        # the pass and is looked at here.
        rows = layout.reachable
        register = [None]
        new_register = lambda: api.SheetParameters(support_eval).set_parameter  # noqa: E731
        at = 0
        while True:
            stop = _core.replay_rows(rows, at, parse, api.Parameter, new_register,
                                     self.NAMES_PER_TABLE, registered, self.records,
                                     self.converted, register)
            if stop is None:
                break
            at, done, exc = stop
            row = rows[at]
            at += 1
            if done < len(VALUE_COLS):
                self.convert_rest(parse, row, done, exc)
                continue
            name, type_cell = row.cells[NAME_COL - 1], row.cells[TYPE_COL - 1]
            col = TYPE_COL if type_cell is not None and not isinstance(type_cell, str) \
                else NAME_COL
            self.failures.append(Failure(row.row, col, name, exc))

    def convert_rest(self, parse, row, done, error):
        """The failures of a row whose Value, Low or Up cell (the one after
        the `done` converted) failed with `error`: the cells after it
        converted one by one, each failure kept (once for the row where the
        Type cell is at fault)."""
        name, type_cell = row.cells[NAME_COL - 1], row.cells[TYPE_COL - 1]
        for index in range(done, len(VALUE_COLS)):
            col = VALUE_COLS[index]
            if index > done:
                try:
                    parse(row.cells[col - 1], type_cell)
                    continue
                except Exception as exc:
                    error = exc
            if type_cell is not None and not isinstance(type_cell, str):
                self.failures.append(Failure(row.row, TYPE_COL, name, error))
                return  # the Type cell is at fault, once for the row
            self.failures.append(Failure(row.row, col, name, error))


def located_failure(path, sheetname, failure, eval_hint=EVAL_HINT):
    message = describe_exception(failure.error)
    if message.startswith('Variable type "eval" is not supported'):
        message += eval_hint
    return CliError("%s: %s: %s" % (location(path, sheetname, failure.row, failure.col),
                                    failure.name, message),
                    **at(path, sheetname, failure.row, failure.col))


def load_sheets(api, raw, sheetnames, support_eval, progress=None, eval_hint=EVAL_HINT):
    """A BookParameters of ``raw.path`` with the given sheets loaded in order;
    a failed load names the first cell that fails (and, for an "eval" cell
    refused, how to allow it: ``eval_hint``)."""
    book = api.BookParameters(raw.path, support_eval)
    for sheetname in sheetnames:
        if progress is not None:
            progress(raw.path, sheetname)
        table = None
        if not support_eval:
            # The module's own table first: a sheet without "eval" text loads
            # into it as into the tool's (whose _parse_value differs only
            # there), and at the module's speed. It becomes the tool's table,
            # which `set` converts new values with.
            try:
                loaded = book.load_sheet(sheetname)
            except Exception:
                loaded = None
            if loaded is not None:
                loaded.__class__ = type(tool_table(api, support_eval, eval_hint))
                continue
            # load_sheet loads the book's own table of that title, put in place first.
            table = tool_table(api, support_eval, eval_hint)
            table.sheet_rename(sheetname)
            book._BookParameters__all_sheet_parameters.append(table)
        try:
            book.load_sheet(sheetname)
        except Exception as exc:
            failures = Replay(api, raw.layout(sheetname), support_eval, table is not None).failures
            if failures:
                raise located_failure(raw.path, sheetname, failures[0], eval_hint)
            raise CliError("%s: %s" % (location(raw.path, sheetname), describe_exception(exc)),
                           **at(raw.path, sheetname))
        if table is not None:
            place_markers(raw, sheetname, table)
    return book


def formula_cells(raw, sheetname):
    """{parameter name: {"value"|"low"|"up": Formula}} of the sheet's table
    cells that hold a formula."""
    rows = raw.layout(sheetname).rows_by_name()
    formulas = raw.scan(sheetname).formulas
    out = {}
    for name, row in rows.items():
        for col, field in zip(VALUE_COLS, ("value", "low", "up")):
            formula = formulas.get((row, col))
            if formula is not None:
                out.setdefault(name, {})[field] = formula
    return out


def sheet_tables(book):
    """(sheet name, SheetParameters) of every loaded sheet, in load order."""
    return [(name, book.get_sheet_parameters(name)) for name in book.get_all_sheet_names()]


def sheet_holding(book, name):
    """The loaded sheet whose record ``book.get_parameter(name)`` returns.

    The book searches from the most recently loaded sheet back to the first.
    """
    for sheetname in reversed(book.get_all_sheet_names()):
        if book.get_sheet_parameters(sheetname).has_parameter(name):
            return sheetname
    return None


def sheets_holding(book, name):
    return [sheetname for sheetname in book.get_all_sheet_names()
            if book.get_sheet_parameters(sheetname).has_parameter(name)]
