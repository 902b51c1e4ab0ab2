"""BookParameters.save through the module's own writer: the package carried
over byte for byte but the cells that change and the parts that must follow
them; rows in place; values that read back; no stale formula result; the
file guarded against other programs and concurrent saves."""
import datetime
import json
import os
import random
import shutil
import subprocess
import sys
import warnings
import zipfile

import openpyxl
import pytest

from orv_testparameters import BookParameters, Parameter, SheetParameters
from saving import through_library

xlsxwriter = pytest.importorskip("xlsxwriter")

HEADER = ["Description", "Value", "Low", "Up", "Unit", "Name", "Type"]
SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support")
SOFFICE = shutil.which("soffice")
HAS_UNO = os.path.exists("/usr/bin/python3") and subprocess.run(
    ["/usr/bin/python3", "-c", "import uno"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def parts(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i.filename) for i in z.infolist()}


def changed_parts(before, after):
    return sorted(n for n in set(before) | set(after) if before.get(n) != after.get(n))


def power_book(path):
    """The station engineer's sheet: a repeated name, limits by formula,
    notes in column H, a bool row holding "ja", formulas elsewhere."""
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Power")
    ws.write_row(0, 0, HEADER)
    ws.write_row(1, 0, ["core", 3.3])
    ws.write_formula(1, 2, "=B2*0.95", None, 3.135)
    ws.write_formula(1, 3, "=B2*1.05", None, 3.465)
    ws.write_row(1, 4, ["V", "VDD", "float", "note VDD"])
    ws.write_row(2, 0, ["ramp", 5, 3, 8, "ms", "t_ramp", "int", "note t_ramp"])
    ws.write_row(3, 0, ["again", 3.2, 3, 3.4, "V", "VDD", "float", "note VDD again"])
    ws.write_row(4, 0, ["enable", "ja", None, None, None, "EN", "bool", "note EN"])
    ws.write_row(5, 0, ["count", 7, None, None, None, "N", "int", "note N"])
    calc = wb.add_worksheet("Calc")
    calc.write_formula(0, 0, "=Power!B3*2", None, 10)
    calc.write_formula(1, 0, "=Power!B6+1", None, 8)
    wb.close()
    return path


def test_a_save_without_change_leaves_the_file_as_it_was(tmp_path):
    path = power_book(str(tmp_path / "p.xlsx"))
    with open(path, "rb") as f:
        before = f.read()
    stamp = os.stat(path).st_mtime_ns
    book = BookParameters(path)
    book.load_sheet("Power")
    book.save()
    with open(path, "rb") as f:
        assert f.read() == before
    assert os.stat(path).st_mtime_ns == stamp


def test_rows_stay_in_place_and_nothing_else_changes(tmp_path):
    path = power_book(str(tmp_path / "p.xlsx"))
    before = parts(path)
    old = openpyxl.load_workbook(path)
    book = BookParameters(path)
    book.load_sheet("Power")
    book.set_value("t_ramp", 8)
    book.save()
    after = parts(path)
    # The sheet part and Calc's, whose A1 reads t_ramp (xlsxwriter's workbook
    # part asks for recalculation on opening already).
    assert b'fullCalcOnLoad="1"' in before["xl/workbook.xml"]
    assert changed_parts(before, after) == ["xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"]
    new = openpyxl.load_workbook(path)
    for r, row in enumerate(old["Power"].iter_rows(values_only=True), 1):
        expected = list(row)
        if r == 3:
            expected[1] = 8
        assert list(next(new["Power"].iter_rows(min_row=r, max_row=r, values_only=True))) == expected
    results = openpyxl.load_workbook(path, data_only=True)["Calc"]
    assert results["A1"].value == 16 and results["A2"].value == 8    # fed by t_ramp, computed again / not


@pytest.mark.parametrize("library", [False, True])
@pytest.mark.parametrize("value, message", [
    ("1.8 V", r"Power!B4 \(parameter VDD\): '1.8 V' cannot be stored .*\"float\""),
    ("abc", r"Power!B6 \(parameter N\): 'abc' cannot be stored .*\"int\""),
    ("ja", r"Power!B5 \(parameter EN\): 'ja' cannot be stored .*reads False"),
])
def test_a_value_that_would_not_read_back_is_refused_and_the_file_kept(tmp_path, library, value, message):
    path = power_book(str(tmp_path / "p.xlsx"))
    with open(path, "rb") as f:
        before = f.read()
    book = BookParameters(path)
    book.load_sheet("Power")
    name = {"1.8 V": "VDD", "abc": "N", "ja": "EN"}[value]
    book.set_value(name, value)
    if library:
        through_library(book)
    with pytest.raises(ValueError, match=message):
        book.save()
    with open(path, "rb") as f:
        assert f.read() == before
    assert os.listdir(str(tmp_path)) == ["p.xlsx"]


def test_new_parameters_go_below_the_table_and_a_new_sheet_gets_the_header(tmp_path):
    path = power_book(str(tmp_path / "p.xlsx"))
    book = BookParameters(path)
    power = book.load_sheet("Power")
    power.set_parameter(Parameter("NEW", "added", 1.5, 1, 2, "V", "float"))
    extra = SheetParameters()
    extra.set_parameter(Parameter("X", "text  with blanks ", " x ", None, None, None, "str"))
    extra.set_parameter(Parameter("T", "when", datetime.datetime(2024, 5, 6, 7, 8, 9, 123000), None, None, None,
                                  "auto"))
    extra.sheet_rename("Station")
    book._BookParameters__all_sheet_parameters.append(extra)
    book.save()
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Power", "Calc", "Station"]
    assert [c.value for c in wb["Power"][7]][:7] == ["added", 1.5, 1, 2, "V", "NEW", "float"]
    station = [[c.value for c in row] for row in wb["Station"].iter_rows()]
    assert station[0] == HEADER
    assert station[1] == ["text  with blanks ", " x ", None, None, None, "X", "str"]
    assert station[2][1] == datetime.datetime(2024, 5, 6, 7, 8, 9, 123000)
    again = BookParameters(path)
    assert again.load_sheet("Station").get_value("T") == datetime.datetime(2024, 5, 6, 7, 8, 9, 123000)
    assert again.load_sheet("Power").get_value("NEW") == 1.5
    with zipfile.ZipFile(path) as z:
        assert b"<vt:lpstr>Station</vt:lpstr>" in z.read("docProps/app.xml")


# --- what the package holds around the table ---------------------------------------

def test_array_formula_over_a_written_cell_is_refused_naming_the_range(tmp_path):
    path = str(tmp_path / "a.xlsx")
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("S")
    ws.write_row(0, 0, HEADER)
    ws.write_row(1, 0, ["d", 1.0, None, None, None, "A", "float"])
    ws.write_array_formula("C2:D2", "{=B2*2}", None, 2)
    wb.close()
    book = BookParameters(path)
    table = book.load_sheet("S")
    table.get_parameter("A").low = 5.0
    with open(path, "rb") as f:
        before = f.read()
    with pytest.raises(ValueError, match=r"S!C2:D2: an array formula fills this range.* S!C2"):
        book.save()
    with open(path, "rb") as f:
        assert f.read() == before


def test_a_table_header_row_is_not_overwritten(tmp_path):
    path = str(tmp_path / "t.xlsx")
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("S")
    ws.write_row(0, 0, HEADER)
    ws.write_row(1, 0, ["d", 1.0, None, None, None, "A", "float"])
    ws.add_table("B4:C6", {"name": "Readings", "columns": [{"header": "when"}, {"header": "what"}]})
    wb.close()
    book = BookParameters(path)
    table = book.load_sheet("S")
    for i in range(3):          # rows 3, 4 and 5: row 4 is the table's header
        table.set_parameter(Parameter("P%d" % i, value=float(i), _type="float"))
    with pytest.raises(ValueError, match=r"(table Readings \(S!B4:C6\).* header row|row 4: the grown table)"):
        book.save()


def test_children_of_an_overwritten_shared_formula_keep_their_formulas(tmp_path):
    path = str(tmp_path / "s.xlsx")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    ws.append(HEADER)
    for i in range(4):
        ws.append(["d", float(i), None, None, None, "P%d" % i, "float"])
    wb.save(path)
    # A shared formula in column C, its master in the row of P0.
    with zipfile.ZipFile(path) as z:
        items = {n: z.read(n) for n in z.namelist()}
    sheet = items["xl/worksheets/sheet1.xml"].decode()
    for r in range(2, 6):
        cell = '<c r="C%d" t="n"><f t="shared" ref="C2:C5" si="0">B2*2</f><v>%d</v></c>' % (r, 2 * (r - 2)) \
            if r == 2 else '<c r="C%d" t="n"><f t="shared" si="0"/><v>%d</v></c>' % (r, 2 * (r - 2))
        sheet = sheet.replace('<c r="F%d"' % r, cell + '<c r="F%d"' % r, 1)
    items["xl/worksheets/sheet1.xml"] = sheet.encode()
    with zipfile.ZipFile(path, "w") as z:
        for n, data in items.items():
            z.writestr(n, data)
    book = BookParameters(path)
    table = book.load_sheet("S")
    assert table.get_parameter("P1").low == 2
    table.get_parameter("P0").low = 9.0     # the master's cell becomes a value
    book.save()
    wb = openpyxl.load_workbook(path)
    assert [wb["S"]["C%d" % r].value for r in range(2, 6)] == [9, "=B3*2", "=B4*2", "=B5*2"]
    assert [openpyxl.load_workbook(path, data_only=True)["S"]["C%d" % r].value for r in range(3, 6)] == [2, 4, 6]


def test_dates_get_a_date_style_and_read_back(tmp_path):
    path = power_book(str(tmp_path / "p.xlsx"))
    book = BookParameters(path)
    power = book.load_sheet("Power")
    for name, value in [("D", datetime.date(2024, 2, 29)), ("DT", datetime.datetime(2023, 12, 31, 23, 59, 58)),
                        ("TM", datetime.time(12, 30, 15))]:
        power.set_parameter(Parameter(name, value=value, _type="auto"))
    book.save()
    again = BookParameters(path)
    table = again.load_sheet("Power")
    assert table.get_value("D") == datetime.datetime(2024, 2, 29)
    assert table.get_value("DT") == datetime.datetime(2023, 12, 31, 23, 59, 58)
    assert table.get_value("TM") == datetime.time(12, 30, 15)


CORPUS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "corpus", "calamine")


def test_pivot_tables_over_changed_cells_refresh_on_opening_and_are_named(tmp_path):
    source = os.path.join(CORPUS, "pivots.xlsx")
    if not os.path.exists(source):
        pytest.skip("the shared corpus is not there")
    path = str(tmp_path / "pivots.xlsx")
    shutil.copyfile(source, path)
    before = parts(path)
    book = BookParameters(path)
    table = SheetParameters()
    table.set_parameter(Parameter("P", value=1.5))
    table.sheet_rename("DataSheet")            # written from row 2 into the pivot tables' source
    book._BookParameters__all_sheet_parameters.append(table)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        book.save()
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    assert len(messages) == 1 and "pivot tables" in messages[0] and "PivotTable" in messages[0]
    after = parts(path)
    assert b'refreshOnLoad="1"' in after["xl/pivotCache/pivotCacheDefinition1.xml"]
    changed = changed_parts(before, after)
    assert all(n.startswith(("xl/pivotCache/pivotCacheDefinition", "xl/worksheets/", "xl/workbook.xml",
                             "xl/calcChain.xml", "xl/_rels/workbook.xml.rels", "[Content_Types].xml"))
               for n in changed), changed


def test_chart_caches_of_changed_cells_go(tmp_path):
    path = str(tmp_path / "c.xlsx")
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("S")
    ws.write_row(0, 0, HEADER)
    for i in range(4):
        ws.write_row(i + 1, 0, ["d", float(i), None, None, None, "P%d" % i, "float"])
    ws.write_column("J2", [5, 6, 7, 8])
    chart = wb.add_chart({"type": "line"})
    chart.add_series({"values": "=S!$B$2:$B$5"})
    chart.add_series({"values": "=S!$J$2:$J$5"})
    ws.insert_chart("L2", chart)
    wb.close()
    book = BookParameters(path)
    book.load_sheet("S")
    book.set_value("P2", 9.5)
    book.save()
    chart_xml = parts(path)["xl/charts/chart1.xml"].decode()
    assert chart_xml.count("<c:numCache>") == 1      # the J series keeps its points
    assert "<c:f>S!$J$2:$J$5</c:f><c:numCache>" in chart_xml


# --- others at work on the file ---------------------------------------------------

@pytest.mark.parametrize("lock_name, content, user", [
    (".~lock.p.xlsx#", b"Jo Doe,station-3,jdoe,13.12.2026 07:00,file:///home/jdoe/.config/libreoffice/4;", "Jo Doe"),
    ("~$p.xlsx", b"\x06Jo Doe" + b" " * 47, "Jo Doe"),
])
def test_a_workbook_open_in_an_office_program_is_not_saved(tmp_path, lock_name, content, user):
    path = power_book(str(tmp_path / "p.xlsx"))
    book = BookParameters(path)
    book.load_sheet("Power")
    book.set_value("t_ramp", 8)
    (tmp_path / lock_name).write_bytes(content)
    with open(path, "rb") as f:
        before = f.read()
    with pytest.raises(PermissionError) as info:
        book.save()
    assert lock_name in str(info.value) and user in str(info.value)
    with open(path, "rb") as f:
        assert f.read() == before
    os.remove(str(tmp_path / lock_name))
    book.save()
    assert BookParameters(path).load_sheet("Power").get_value("t_ramp") == 8


CONCURRENT = r"""
import sys
sys.path.insert(0, %(here)r)
from orv_testparameters import BookParameters
path, first = sys.argv[1], int(sys.argv[2])
book = BookParameters(path)
book.load_sheet("S")
for i in range(50):
    book.set_value("P%%d" %% (first + i), 1000.0 + first + i)
    book.save()
"""


def test_two_processes_saving_at_once_both_keep_their_changes(tmp_path):
    path = str(tmp_path / "c.xlsx")
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("S")
    ws.write_row(0, 0, HEADER)
    for i in range(100):
        ws.write_row(i + 1, 0, ["d", float(i), None, None, None, "P%d" % i, "float"])
    wb.close()
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    code = CONCURRENT % {"here": here}
    runs = [subprocess.Popen([sys.executable, "-c", code, path, str(first)]) for first in (0, 50)]
    assert [run.wait(timeout=300) for run in runs] == [0, 0]
    table = BookParameters(path).load_sheet("S")
    assert [table.get_value("P%d" % i) for i in range(100)] == [1000.0 + i for i in range(100)]


# --- no stale value: LibreOffice recalculating is the judge ---------------------------

def stale_value_book(path, rows, rng):
    """A parameter sheet and a sheet of formulas reading it every way: cells,
    ranges, whole columns and rows, intersections, a relative and an
    absolute defined name, a 3-D reference, chains of formulas. Returns the
    formula cells with the parameter rows each reads (None: all)."""
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Params")
    ws.write_row(0, 0, HEADER)
    for r in range(2, rows + 2):
        ws.write_row(r - 1, 0, ["p", float(r), None, None, "V", "P%d" % r, "float"])
    wb.define_name("ThisVal", "=Params!$B1")          # relative: row r reads Params!B<r>
    wb.define_name("First", "=Params!$B$2")
    wb.define_name("Block", "=Params!$B$2:$B$%d" % (rows + 1))
    calc = wb.add_worksheet("Calc")
    reads = {}
    # Each formula with the result an office program computes for it.
    total = float(sum(range(2, rows + 2)))
    for r in range(2, rows + 2):
        calc.write_formula("A%d" % r, "=ThisVal*10", None, 10.0 * r)     # in row r: Params!B<r>
        reads["A%d" % r] = {r}
        calc.write_formula("B%d" % r, "=Params!B%d+A%d" % (r, r), None, 11.0 * r)
        reads["B%d" % r] = {r}
        calc.write_formula("C%d" % r, "=B%d*2" % r, None, 22.0 * r)      # a chain
        reads["C%d" % r] = {r}
        lo, hi = sorted(rng.sample(range(2, rows + 2), 2))
        calc.write_formula("D%d" % r, "=SUM(Params!B%d:B%d)" % (lo, hi), None, float(sum(range(lo, hi + 1))))
        reads["D%d" % r] = set(range(lo, hi + 1))
        other = rng.randrange(2, rows + 2)
        calc.write_formula("E%d" % r, "=SUM(Params!B2:B%d Params!A%d:G%d)" % (rows + 1, other, other), None,
                           float(other))
        reads["E%d" % r] = {other}
    calc.write_formula("G1", "=SUM(Params!B:B)", None, total)
    reads["G1"] = None
    calc.write_formula("G2", "=First+1", None, 3.0)
    reads["G2"] = {2}
    calc.write_formula("G3", "=SUM(Block)", None, total)
    reads["G3"] = None
    calc.write_formula("G4", "=COUNT(Params!3:3)", None, 1)
    reads["G4"] = {3}
    calc.write_formula("G5", "=MAX(Params!B2:B4)*G1", None, 4.0 * total)
    reads["G5"] = None
    wb.close()
    return reads


def office_values(tmp_path, *paths):
    out = subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "office_recalc.py"), str(tmp_path / "uno-profile")]
                         + [str(p) for p in paths], stdout=subprocess.PIPE, timeout=300, check=True).stdout
    return json.loads(out.decode())


@pytest.mark.skipif(SOFFICE is None or not HAS_UNO, reason="LibreOffice with its Python bridge is not installed")
@pytest.mark.parametrize("library", [False, True])
def test_no_formula_keeps_a_stale_result(tmp_path, library):
    rng = random.Random(20261213)
    path = str(tmp_path / "book.xlsx")
    reads = stale_value_book(path, 30, rng)
    assert office_values(tmp_path, path)[path]["Calc"]["E5"][1] == openpyxl.load_workbook(
        path, data_only=True)["Calc"]["E5"].value
    before = openpyxl.load_workbook(path, data_only=True)["Calc"]
    stored_before = {c.coordinate: c.value for row in before.iter_rows() for c in row if c.value is not None}
    book = BookParameters(path)
    book.load_sheet("Params")
    changed = set(rng.sample(range(2, 32), 3))
    for r in changed:
        book.set_value("P%d" % r, r + 0.25)
    if library:
        through_library(book)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        book.save()
    stored = {c.coordinate: c.value for row in openpyxl.load_workbook(path, data_only=True)["Calc"].iter_rows()
              for c in row}
    truth = office_values(tmp_path, path)[path]["Calc"]
    recomputed = 0
    for cell, rows in reads.items():
        value = stored.get(cell)
        assert value is not None, "%s lost its result" % cell     # every formula here can be computed
        recomputed += rows is None or bool(rows & changed)
        assert value == pytest.approx(truth[cell][1]), "%s keeps a stale result %r (LibreOffice: %r)" % (
            cell, value, truth[cell][1])
    assert recomputed >= 3 * len(changed)
    assert stored_before.keys() >= set(reads)


# --- circular references where the workbook asks for iteration -----------------------

def ask_for_iteration(path, attributes):
    """Gives the calcPr element of the workbook at `path` `attributes`."""
    with zipfile.ZipFile(path) as z:
        parts = [(i, z.read(i)) for i in z.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in parts:
            if info.filename == "xl/workbook.xml":
                data = data.replace(b"<calcPr ", b"<calcPr " + attributes.encode() + b" ", 1)
                assert attributes.encode() in data
            z.writestr(info, data)


# Formulas of A and B in row r, with their stored results; {p} is the
# parameter row the cycle reads. Each holds what it computes.
CYCLES = [
    (["=A{r}"], [5]),                                            # not fed: read by row 7's cycle
    (["=Params!B{p}*0+A{r}"], [7]),
    (["=MAX(A{r},Params!B{p})"], [1e9]),
    (['=A{r}&LEFT(Params!B{p},0)'], ["t"]),
    (["=B{r}+0*Params!B{p}", "=A{r}"], [4, 4]),
    (['=IF(A{r},A{r},Params!B{p}>0)'], [True]),
    (["=B{r}+A1*0", "=A{r}+0*Params!B{p}"], [2.5, 2.5]),
]
# One that iteration would change (from 7 to the parameter's value).
SPOILER = (["=Params!B{p}+0*A{r}"], [7])


def cycles_book(path, spoiled):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Params")
    ws.write_row(0, 0, HEADER)
    for p in range(2, 6):
        ws.write_row(p - 1, 0, ["p", p + 0.5, None, None, "V", "P%d" % p, "float"])
    calc = wb.add_worksheet("Calc")
    for i, (formulas, stored) in enumerate(CYCLES + [SPOILER] * spoiled):
        r, p = i + 1, 2 + i % 4
        for column, (text, value) in enumerate(zip(formulas, stored)):
            calc.write_formula(r - 1, column, text.format(r=r, p=p), None, value)
        calc.write_formula(r - 1, 2, "=A%d" % r, None, stored[0])
    calc.write_formula("E1", "=Params!B2*2", None, 5.0)
    wb.close()
    ask_for_iteration(path, 'iterate="1"')
    return path


@pytest.mark.skipif(SOFFICE is None or not HAS_UNO, reason="LibreOffice with its Python bridge is not installed")
@pytest.mark.parametrize("spoiled", [False, True])
def test_cycles_that_hold_their_results_keep_them_where_the_workbook_iterates(tmp_path, spoiled):
    saved = {}
    for library in (False, True):
        path = cycles_book(str(tmp_path / ("cycles-%d.xlsx" % library)), spoiled)
        book = BookParameters(path)
        book.load_sheet("Params")
        for p in range(2, 6):
            book.set_value("P%d" % p, p * 1.25 + 0.125)
        if library:
            through_library(book)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            book.save()
        named = {cell: reason for w in caught for (_, cell, _, reason) in getattr(w.message, "not_recomputed", [])}
        stored = {c.coordinate: c.value for row in openpyxl.load_workbook(path, data_only=True)["Calc"].iter_rows()
                  for c in row}
        saved[library] = stored
        truth = office_values(tmp_path, path)[path]["Calc"]
        assert stored["E1"] == truth["E1"][1] == 5.25
        for i, (formulas, _) in enumerate(CYCLES + [SPOILER] * spoiled):
            for cell in ["%s%d" % (c, i + 1) for c in "AB"[:len(formulas)]] + ["C%d" % (i + 1)]:
                if spoiled:
                    assert stored[cell] is None and named[cell] == "circular reference", (library, cell)
                else:
                    assert stored[cell] is not None and cell not in named, (library, cell)
                    assert stored[cell] == truth[cell][1], (library, cell, stored[cell], truth[cell])
    assert saved[False] == saved[True]


CYCLE_FORMULAS = ["={x}", "={x}+Params!B{p}", "=IF({x}>50,{x},{x}+Params!B{p}*7)", "=MIN({x},Params!B{p})",
                  "={x}/2+Params!B{p}", "={x}&LEFT(Params!B{p},0)", "=MAX({x},{y})", "={x}*0+{y}",
                  "=SUM(A1:B3)+0*Params!B{p}", "=ROUND({x},0)+0*Params!B{p}", "={y}", "={x}+0*Params!B{p}",
                  "=IF(ISNUMBER({x}),{x},1)+0*{y}"]


def random_cycles_book(path, rng):
    """Twelve cells of formulas reading each other at random (cycles of all
    kinds, most of them circular), values and parameters, iteration on."""
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Params")
    ws.write_row(0, 0, HEADER)
    for p in range(2, 5):
        ws.write_row(p - 1, 0, ["p", float(p), None, None, "V", "P%d" % p, "float"])
    calc = wb.add_worksheet("Calc")
    cells = ["%s%d" % (c, r) for c in "ABC" for r in range(1, 5)]
    for cell in cells:
        if rng.random() < 0.8:
            text = rng.choice(CYCLE_FORMULAS).format(x=rng.choice(cells), y=rng.choice(cells), p=rng.randint(2, 4))
            calc.write_formula(cell, text, None, rng.choice([0, 1, 5, 2.5, "t", 1e9]))
        elif rng.random() < 0.5:
            calc.write(cell, rng.choice([1, 2.5, "x"]))
    wb.close()
    ask_for_iteration(path, 'iterate="1" iterateCount="%d"' % rng.choice([1, 5, 100]))


def reads_back_own_save(path, plain):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        openpyxl.load_workbook(path).save(plain)
        try:
            openpyxl.load_workbook(plain, data_only=True).close()
        except IndexError:
            return False
    return True


@pytest.mark.skipif(SOFFICE is None or not HAS_UNO, reason="LibreOffice with its Python bridge is not installed")
def test_saved_results_of_random_cycles_are_what_the_office_program_computes(tmp_path):
    """Workbooks whose results LibreOffice computed (it recalculates them on
    loading and stores them), a change to each parameter saved, and the saved
    file recalculated by LibreOffice: every result the save stores is LibreOffice's."""
    rng = random.Random(20261214)
    sources = []
    for i in range(30):
        sources.append(str(tmp_path / ("g%d.xlsx" % i)))
        random_cycles_book(sources[-1], rng)
    profile = tmp_path / "recalc-profile"
    (profile / "user").mkdir(parents=True)
    (profile / "user" / "registrymodifications.xcu").write_text(
        '<?xml version="1.0" encoding="UTF-8"?><oor:items xmlns:oor="http://openoffice.org/2001/registry">'
        '<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse">'
        '<value>0</value></prop></item></oor:items>')
    computed = tmp_path / "computed"
    subprocess.run([SOFFICE, "-env:UserInstallation=" + profile.as_uri(), "--headless", "--convert-to", "xlsx",
                    "--outdir", str(computed)] + sources, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=600)
    saved = []
    for i, source in enumerate(sources):
        path = str(computed / os.path.basename(source))
        # Half go through openpyxl, where it reads back its own save of the
        # file (some releases do not, with LibreOffice's styles).
        library = i % 2 and reads_back_own_save(path, str(tmp_path / "plain.xlsx"))
        book = BookParameters(path)
        book.load_sheet("Params")
        for p in range(2, 5):
            book.set_value("P%d" % p, p * 1.5)
        if library:
            through_library(book)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            book.save()
        saved.append(path)
    truth = office_values(tmp_path, *saved)
    compared = 0
    for path in saved:
        for row in openpyxl.load_workbook(path, data_only=True)["Calc"].iter_rows():
            for cell in row:
                if cell.value is None or str(cell.value).startswith("#"):
                    continue  # LibreOffice's reading gives no error values to compare
                compared += 1
                assert cell.value == truth[path]["Calc"][cell.coordinate][1], (path, cell.coordinate, cell.value)
    assert compared > 100


# --- save_as never writes a stale number ----------------------------------------------

def limits_book(path):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Supply")
    ws.write_row(0, 0, HEADER)
    ws.write_row(1, 0, ["core", 3.3])
    ws.write_formula(1, 2, "=B2*0.95", None, 3.135)
    ws.write_formula(1, 3, "=B2*1.05", None, 3.465)
    ws.write_row(1, 4, ["V", "VDD", "float"])
    ws.write_row(2, 0, ["io", 1.8, 1.7, 1.9, "V", "VIO", "float"])
    ws.write_row(3, 0, ["ramp", 5])
    ws.write_formula(3, 2, '=BESSELJ(B4,1)', None, -0.33)       # a function the save does not compute
    ws.write_row(3, 3, [None, "ms", "TR", "float"])
    wb.close()
    return path


@pytest.mark.parametrize("change, limits, refused", [
    (None, (3.135, 3.465), None),
    ("VIO", (3.135, 3.465), None),       # no formula reads it
    ("VDD", (3.4 * 0.95, 3.4 * 1.05), None),
    ("VDD and low", (3.2, 3.4 * 1.05), None),
    ("TR", None, "Supply!C4 (parameter TR)"),
])
def test_save_as_writes_recomputed_limits_and_refuses_a_stale_one(tmp_path, change, limits, refused):
    path = limits_book(str(tmp_path / "l.xlsx"))
    book = BookParameters(path)
    table = book.load_sheet("Supply")
    if change == "VIO":
        book.set_value("VIO", 1.85)
    elif change == "TR":
        book.set_value("TR", 6.0)
    elif change:
        book.set_value("VDD", 3.4)
        if change == "VDD and low":
            table.get_parameter("VDD").low = 3.2
    target = str(tmp_path / "copy.xlsx")
    if refused:
        with pytest.raises(ValueError, match="^" + refused.replace("(", r"\(").replace(")", r"\)") +
                           ": its value is the stored result of the formula =BESSELJ.*\\(unknown function BESSELJ\\)"):
            book.save_as(target)
        assert not os.path.exists(target)
    else:
        book.save_as(target)
        vdd = BookParameters(target).load_sheet("Supply").get_parameter("VDD")
        assert (vdd.low, vdd.up) == limits     # bit for bit
        assert table.get_parameter("VDD").low == (3.2 if change == "VDD and low" else 3.135)   # the table is left alone


@pytest.mark.parametrize("library", [False, True])
def test_a_value_set_to_what_was_loaded_keeps_the_cell(tmp_path, library):
    path = limits_book(str(tmp_path / "l.xlsx"))
    book = BookParameters(path)
    table = book.load_sheet("Supply")
    vdd = table.get_parameter("VDD")
    vdd.low = float(repr(vdd.low))          # an equal value, a new object: the formula stays
    vdd.unit = "V"
    if library:
        through_library(book)
    book.save()
    wb = openpyxl.load_workbook(path)
    assert wb["Supply"]["C2"].value == "=B2*0.95"


@pytest.mark.parametrize("library", [False, True])
def test_rows_moved_since_the_load_are_not_written_into(tmp_path, library):
    path = limits_book(str(tmp_path / "l.xlsx"))
    book = BookParameters(path)
    book.load_sheet("Supply")
    wb = openpyxl.load_workbook(path)
    wb["Supply"].insert_rows(2)              # another program inserts a row above the table
    wb.save(path)
    with open(path, "rb") as f:
        before = f.read()
    book.set_value("VIO", 1.85)
    if library:
        through_library(book)
    with pytest.raises(ValueError, match=r"^Supply row 3: the parameter VIO was loaded from this row, which holds "
                                         r"'VDD' now"):
        book.save()
    with open(path, "rb") as f:
        assert f.read() == before
