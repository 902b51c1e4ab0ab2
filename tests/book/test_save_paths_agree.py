"""Both ways BookParameters.save writes a file agree: over generated
workbooks and random changes, what every cell reads back through openpyxl
(formulas and stored results) after a save by the module's own writer is
what it reads back after the same save through openpyxl, and a save one of
them refuses the other refuses too."""
import datetime
import random
import shutil
import warnings

import openpyxl
import pytest

from orv_testparameters import BookParameters, Parameter
from saving import through_library

xlsxwriter = pytest.importorskip("xlsxwriter")

HEADER = ["Description", "Value", "Low", "Up", "Unit", "Name", "Type"]
TYPES = ["float", "int", "str", "bool", "auto", None, "eval"]


def random_value(rng, kind):
    if kind == "float":
        return rng.choice([rng.uniform(-1e3, 1e3), 0.1 + 0.2, 1e-300, 3.0, -0.0])
    if kind == "int":
        return rng.choice([rng.randint(-10 ** 6, 10 ** 6), 0, 2 ** 40])
    if kind == "bool":
        return rng.choice([True, False])
    if kind == "eval":
        return rng.choice([[1, 2.5], {"a": (1, None)}, 42, "text"])
    if kind == "auto":
        return rng.choice([rng.uniform(0, 9), "auto text", datetime.datetime(2024, 1, 2, 3, 4, 5), 7])
    return rng.choice(["plain", "  blanks  ", "=not a formula", "Grüße ✓", "", "#N/A"])


def generated_book(path, rng):
    """A parameter sheet with repeated names, limits by formula, notes in H
    and a change log below; a sheet of formulas reading it."""
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Params")
    ws.write_row(0, 0, HEADER)
    rows = rng.randint(3, 12)
    names = ["P%d" % i for i in range(rows)]
    values = {}
    for r in range(1, rows + 1):
        name = names[r - 1] if rng.random() > 0.15 or r < 3 else names[rng.randrange(r - 1)]
        kind = rng.choice(TYPES)
        value = random_value(rng, kind)
        if kind == "eval":
            value = repr(value)
        ws.write(r, 0, "row %d" % r)
        if isinstance(value, datetime.datetime):
            ws.write_datetime(r, 1, value, wb.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"}))
        elif value is not None:
            ws.write(r, 1, value)
        if kind in ("float", "int") and rng.random() < 0.5:
            ws.write_formula(r, 2, "=B%d-1" % (r + 1), None, value - 1)
        if rng.random() < 0.5:
            ws.write(r, 7, "note %d" % r)
        ws.write(r, 5, name)
        if kind:
            ws.write(r, 6, kind)
        values[r + 1] = value
    ws.write(rows + 2, 0, "--- change log ---")
    ws.write(rows + 3, 0, 45306.3958333333)
    calc = wb.add_worksheet("Calc")
    for r in range(2, rows + 2):
        v = values[r]
        number = isinstance(v, (int, float)) and not isinstance(v, bool)
        calc.write_formula(r - 2, 0, "=Params!B%d" % r, None, v if number or isinstance(v, str) else 0)
    wb.close()


def read_back(path):
    """Every non-empty cell, as openpyxl reads it: formulas, and stored results."""
    out = {}
    for data_only in (False, True):
        wb = openpyxl.load_workbook(path, read_only=True, data_only=data_only)
        for ws in wb.worksheets:
            if not hasattr(ws, "reset_dimensions"):
                continue
            ws.reset_dimensions()
            for r, row in enumerate(ws.iter_rows(values_only=True), 1):
                for c, v in enumerate(row, 1):
                    if v is not None:
                        out[(data_only, ws.title, r, c)] = v
        wb.close()
    return out


def save(path, library, edits):
    book = BookParameters(path)
    table = book.load_sheet("Params")
    for edit in edits:
        edit(book, table)
    if library:
        through_library(book)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            book.save()
        except Exception as error:
            return "%s: %s" % (type(error).__name__, error)
    return None


@pytest.mark.parametrize("seed", range(60))
def test_both_paths_write_what_reads_back_the_same(tmp_path, seed):
    rng = random.Random(seed)
    source = str(tmp_path / "source.xlsx")
    generated_book(source, rng)
    table = BookParameters(source).load_sheet("Params")
    names = table.parameter_names
    edits = []
    for _ in range(rng.randint(1, 4)):
        name = rng.choice(names)
        kind = rng.choice(TYPES)
        value = random_value(rng, kind)
        attribute = rng.choice(["value", "value", "low", "desc", "type"])
        if attribute == "type":
            value = kind
        edits.append(lambda book, t, n=name, a=attribute, v=value: setattr(t.get_parameter(n), a, v))
    if rng.random() < 0.3:
        edits.append(lambda book, t: t.set_parameter(Parameter("NEW", "new one", 2.5, 1, 4, "V", "float")))
    mine, theirs = str(tmp_path / "own.xlsx"), str(tmp_path / "library.xlsx")
    shutil.copyfile(source, mine)
    shutil.copyfile(source, theirs)
    refused_mine = save(mine, False, edits)
    refused_theirs = save(theirs, True, edits)
    assert (refused_mine is None) == (refused_theirs is None), (refused_mine, refused_theirs)
    if refused_mine:
        return
    got, expected = read_back(mine), read_back(theirs)
    differ = sorted(k for k in set(got) | set(expected) if got.get(k) != expected.get(k))
    # openpyxl stores an empty text as no value at all; the own writer keeps it.
    lost = [k for k in differ if got.get(k) == "" and k not in expected]
    # and a formula reading it computes "" where it computes 0
    lost += [(True, "Calc", k[2] - 1, 1) for k in lost if k[1] == "Params" and k[3] == 2]
    assert [(k, got.get(k), expected.get(k)) for k in differ if k not in lost] == []


import os

from orv_testparameters import SheetParameters

CORPUS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "corpus", "calamine")
FILES = sorted(f for f in os.listdir(CORPUS) if f.endswith((".xlsx", ".xlsm"))) if os.path.isdir(CORPUS) else []


def add_sheet(book, table):
    extra = SheetParameters()
    extra.set_parameter(Parameter("P", "new", 1.5, 1, 2, "V", "float"))
    extra.sheet_rename("ZZ new")
    book._BookParameters__all_sheet_parameters.append(extra)


@pytest.mark.skipif(not FILES, reason="the shared corpus is not there")
@pytest.mark.parametrize("name", FILES)
def test_both_paths_agree_on_the_corpus(tmp_path, name):
    source = os.path.join(CORPUS, name)
    mine, theirs = str(tmp_path / ("own-" + name)), str(tmp_path / ("library-" + name))
    shutil.copyfile(source, mine)
    shutil.copyfile(source, theirs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            before = read_back(source)
            book = BookParameters(theirs)
            add_sheet(book, None)
            through_library(book)
            book.save()
            expected = read_back(theirs)
        except Exception as error:
            pytest.skip("openpyxl does not read or write it: %r" % error)
        book = BookParameters(mine)
        add_sheet(book, None)
        book.save()
        got = read_back(mine)
    differ = sorted(k for k in set(got) | set(expected) if got.get(k) != expected.get(k))
    # Where they differ, the own writer holds what the file held: the library
    # path lost or altered it.
    assert [(k, got.get(k), expected.get(k)) for k in differ if got.get(k) != before.get(k)] == []
