"""The layout of a parameter sheet, as ``orv_testparameters`` reads and writes it.

Row 1 holds the header; each row below holds one parameter in the columns
below.  Rows are read from row 2 down to the last row the sheet's data holds;
a row whose Name cell is empty or blank is empty, and the first empty row ends
the table (``max_empty_row`` 0).  The layout itself (header, type words, the
empty-row rule, how a sheet title stands in a reference) is the module's
own, through the package's private extension module.
"""
import numbers

import _testparams as _core

HEADER = _core.HEADER
DESC_COL, VALUE_COL, LOW_COL, UP_COL, UNIT_COL, NAME_COL, TYPE_COL = range(1, len(HEADER) + 1)
VALUE_COLS = (VALUE_COL, LOW_COL, UP_COL)
FIRST_ROW = _core.FIRST_ROW

# The type words the module knows, after strip() and lower(); an empty Type
# cell means "str".
KNOWN_TYPES = tuple(word for word, reading in _core.TYPE_WORDS)
BOOL_TYPES = tuple(word for word, reading in _core.TYPE_WORDS if reading == "bool")
# Texts of a "bool" cell that read as what they say.  Loading reads any text
# starting with t, y or 1 as True and everything else as False.
BOOL_WORDS = {"true": True, "yes": True, "y": True, "1": True,
              "false": False, "no": False, "n": False, "0": False}

# What a spreadsheet program shows in a cell whose formula failed.
ERROR_TEXTS = frozenset(("#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A",
                         "#GETTING_DATA", "#SPILL!", "#CALC!", "#FIELD!", "#BLOCKED!",
                         "#CONNECT!", "#BUSY!", "#UNKNOWN!"))


def normalised_type(type_cell):
    """The variable type a Type cell selects; None for a cell that is no text."""
    if type_cell is None:
        return _core.DEFAULT_TYPE
    if not isinstance(type_cell, str):
        return None
    text = type_cell.strip().lower()
    return text or _core.DEFAULT_TYPE


# Whether a Name cell leaves its row empty: None, or blank after strip().
is_blank = _core.is_empty_name


def is_number(value):
    # type: (object) -> bool
    """A real number, booleans left out."""
    kind = type(value)
    if kind is int or kind is float:  # the cells' own numbers, without the ABC's look-up
        return True
    if value is None or kind is str or kind is bool:  # the cells' other contents
        return False
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def column_letter(col):
    """A, B, ... Z, AA, ... for a 1-based column number."""
    if 0 < col <= 26:
        return chr(64 + col)
    letters = ""
    while col > 0:
        col, rest = divmod(col - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


def cell_ref(row, col):
    return "%s%d" % (column_letter(col), row)


# A sheet title as a spreadsheet program writes it before "!": quoted unless
# it is a plain identifier that cannot be taken for a cell.
sheet_ref = _core.sheet_ref
