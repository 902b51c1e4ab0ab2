"""The command line reads a sheet's raw cells, formulas, error cells and merged
ranges in one pass of the package's private extension module; where it
reads a sheet at all, it must read it as openpyxl's public reader does (rows
with their numbers and values, with their types) and list the sheets as
openpyxl lists them. Differential, over the generated, fuzzed and
office-written workbooks of the native read's test and the corpus."""

import os
import sys

import openpyxl
import pytest

import _testparams as _core
from testparams import sheets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sheet"))
import test_native_read as cases  # noqa: E402


def typed(rows):
    return [(type(row), row.row, tuple((type(v).__name__, repr(v)) for v in row.cells))
            for row in rows]


def compare(path):
    try:
        book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    except Exception:
        return 0
    read = 0
    try:
        titles = _core.sheet_titles(path)
        if titles is not None:
            assert titles == ([s.title for s in book.worksheets],
                              [t for t in book.sheetnames if t not in [s.title for s in book.worksheets]]), path
        for sheet in book.worksheets:
            native = sheets.native_scan(path, sheet.title)
            if native is None:
                continue
            sheet.reset_dimensions()
            # Row by row, as openpyxl yields them: a sheet may reach row 1,048,576.
            count = 0
            try:
                for count, values in enumerate(sheet.iter_rows(min_row=1, max_col=sheets.WIDTH,
                                                               values_only=True), 1):
                    cells = tuple(values) + (None,) * (sheets.WIDTH - len(values))
                    assert count <= len(native.rows), (path, sheet.title, count)
                    assert typed([native.rows[count - 1]]) == typed([sheets.Row(count, cells)]), \
                        (path, sheet.title, count)
            except AssertionError:
                raise
            except Exception:
                raise AssertionError("%s[%s]: read natively, but openpyxl fails on it" % (path, sheet.title))
            assert count == len(native.rows), (path, sheet.title)
            try:
                found = _core.scan_sheet(path, sheet.title, sheets.WIDTH)
            except ValueError:
                found = None  # the package room's reading of the whole package failed; the one pass did not
            if found is not None:
                assert native.formulas == dict((k, sheets.Formula(*v)) for k, v in found["formulas"].items()), \
                    (path, sheet.title)
                assert native.error_cells == found["errors"], (path, sheet.title)
                assert [m.ref for m in native.merged] == found["merged"], (path, sheet.title)
            read += 1
    finally:
        book.close()
    return read


def test_one_pass_scan_equals_openpyxls(tmp_path):
    read = 0
    for path, _ in cases.generated_cases(tmp_path, 60, 7):
        read += compare(path)
    for path in cases.office_books(tmp_path):
        read += compare(path)
    assert read > 50


@pytest.mark.parametrize("row_type", [dict, type("Fielded", (tuple,), {}), 5, "Row"])
def test_rows_are_made_only_as_plain_tuple_subclasses(tmp_path, row_type):
    with pytest.raises(TypeError):
        _core.read_values(str(tmp_path / "a.xlsx"), "S", sheets.date_kind, sheets.from_serial,
                          row_type)


@pytest.mark.skipif(not os.path.isdir(cases.CORPUS), reason="the corpus of real workbooks is not beside the project")
def test_one_pass_scan_equals_openpyxls_on_the_corpus():
    for name in sorted(os.listdir(cases.CORPUS)):
        if name.endswith((".xlsx", ".xlsm")):
            compare(os.path.join(cases.CORPUS, name))


def test_an_empty_name_is_what_strip_leaves_empty():
    texts = [chr(c) for c in range(0x3100)] + ["", " \t\n", "\u3000\u2029 ", " a ", "\u200b"]
    texts += [a + b for a in (" ", "\x1c", "x") for b in ("\u00a0", "\u2003", "y")]

    class Text(str):
        def __str__(self):
            return " "

    assert [_core.is_empty_name(t) for t in texts] == [t.strip() == "" for t in texts]
    assert [_core.is_empty_name(v) for v in (None, 0, Text("x"), b" ")] == [True, False, True, False]
