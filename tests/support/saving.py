"""The two ways BookParameters.save writes a file: the module's own writer
(taken when every loaded table's save is the module's own and the module's
load_workbook is openpyxl's), and openpyxl's (any other case).  Tests of what
only the library path does make a book take it with through_library()."""
import warnings

import openpyxl

from orv_testparameters import SheetParameters


class LibrarySaved(SheetParameters):
    """A table whose save is not the module's own: its book saves through openpyxl."""

    def save(self, book):
        return SheetParameters.save(self, book)


def through_library(book):
    """Makes `book` save through openpyxl: its loaded tables become
    LibrarySaved; a book with none gets an empty one for its first sheet,
    which writes nothing."""
    tables = book._BookParameters__all_sheet_parameters
    if not tables:
        wb = openpyxl.load_workbook(book.bookname, read_only=True)
        title = wb.sheetnames[0]
        wb.close()
        table = LibrarySaved()
        table.sheet_rename(title)
        tables.append(table)
    for table in tables:
        table.__class__ = LibrarySaved
    return book


def save_caught(book, library=False):
    """Saves `book` (through openpyxl when `library`); the warnings it gave."""
    if library:
        through_library(book)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        book.save()
    return caught


def not_recomputed_warnings(caught):
    """The save warnings that name formulas left to the office program."""
    return [w.message for w in caught if hasattr(w.message, "not_recomputed")]
