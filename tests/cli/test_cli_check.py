import json
import os
import random
import zipfile

import pytest

HEADER = ("Description", "Value", "Low", "Up", "Unit", "Name", "Type")

BAD_ROWS = [
    ("fine", 1.0, 0, 2, "V", "good", "float"),                   # row 2
    (None, "abc", None, None, None, "badfloat", "float"),         # row 3
    (None, 1, None, None, None, " padded", "int"),                # row 4
    (None, 5, 0, 4, None, "high", "float"),                       # row 5
    (None, 2.5, 3, 2, None, "crossed", "float"),                  # row 6
    (None, 1, None, None, None, "good", "float"),                 # row 7
    (None, None, None, None, None, "t2", "flaot"),                # row 8
    (None, 1, None, None, None, "typenum", 5),                    # row 9
    (None, "#DIV/0!", None, None, None, "err", "bool"),           # row 10
    (None, "ON", "enabled", 2, None, "flag", "bool"),             # row 11
    (None, "Treu", "yes", 1, None, "flag2", "boolean"),           # row 12
    (None, 3, 1, 4.5, None, "cut", "int"),                        # row 13
    (None, "10**5000", None, None, None, "huge", "int"),          # row 14
    (None, "[1]", None, None, None, "code", "eval"),              # row 15
    (None, "note: nothing below is loaded", None, None, None, None, None),  # row 16
    (None, 1, None, None, None, "lost", "float"),                 # row 17
]

BAD_REPORT = [
    "B3: badfloat: Value does not load, so neither does the sheet: could not convert "
    "string to float: 'abc'",
    "F4:  padded: name has leading or trailing blanks",
    "B5: high: value 5.0 is above its upper limit 4.0",
    "B6: crossed: value 2.5 is below its lower limit 3.0",
    "C6: crossed: low limit 3.0 is above upper limit 2.0",
    "F7: good: name repeats row 2; loading keeps this row's record",
    'G8: t2: unknown variable type "flaot": loading fails once a Value, Low or Up cell is '
    "filled",
    "G9: typenum: Type does not load, so neither does the sheet: AttributeError: 'int' "
    "object has no attribute 'strip'",
    "B10: err: Value cell holds the error #DIV/0!; it reads as False",
    "B11: flag: \"bool\" Value 'ON' is no usual word and reads as False (write true or false, "
    "yes or no, 1 or 0)",
    "C11: flag: \"bool\" Low 'enabled' is no usual word and reads as False (write true or "
    "false, yes or no, 1 or 0)",
    'D11: flag: "bool" Up 2 is no usual word and reads as False (write true or false, yes or '
    "no, 1 or 0)",
    "B12: flag2: \"bool\" Value 'Treu' is no usual word and reads as True (write true or "
    "false, yes or no, 1 or 0)",
    'D13: cut: "int" Up 4.5 is cut to 4 (write the whole number, or make the row "float")',
    'B14: huge: "int" Value is a number of about 5000 digits, beyond any float',
    'B15: code: "eval" Value cell not evaluated (--eval evaluates it: only for workbooks '
    "you trust)",
    "F17: lost: never loaded: the empty Name cell in row 16 ends the table",
]


def test_check_reports_each_problem_located_and_naming_the_parameter(cli, books, tmp_path):
    path = books.write(tmp_path / "bad.xlsx", {"Bad": BAD_ROWS})
    status, out, err = cli("check", path)
    assert (status, err) == (1, "")
    assert out.splitlines() == ["%s:Bad!%s" % (path, line) for line in BAD_REPORT] + [
        "%s: %d problems found" % (path, len(BAD_REPORT))]


def test_check_header_formulas_merged_cells_and_sheets_that_are_no_parameter_sheets(
        cli, books, tmp_path):
    header = ("Description", "Value", "Low", "Up", "Unit", "Parameter", "Type")
    path = str(books.write(tmp_path / "h.xlsx", {
        "Sheet A": [header, (None, 1.0, None, "=B2*2", None, "a", "float"),
                    (None, 2.0, None, None, None, "b", "float"),
                    (None, "=\"x\"&\"y\"", None, None, None, "c", "str")],
        "Notes": [("Changes", "by", "when"), ("new limits", "me", "today")],
    }, header=False))
    book = books.openpyxl.load_workbook(path)
    book["Sheet A"].merge_cells("A3:B3")
    book["Sheet A"].merge_cells("J2:K9")   # outside the table
    book.save(path)
    status, out, _ = cli("check", path)
    assert status == 1
    assert out.splitlines() == [
        "%s:'Sheet A'!F1: header reads \"Parameter\" where \"Name\" is expected (columns are "
        "read by position)" % path,
        "%s:'Sheet A'!D2: a: formula =B2*2 has no stored result; loading reads an empty cell "
        "(open and save the workbook in a spreadsheet program)" % path,
        "%s:'Sheet A'!A3:B3: merged cells in the table: loading reads only the first cell, and "
        "saving refuses to write into them" % path,
        "%s:'Sheet A'!B4: c: formula =\"x\"&\"y\" has no stored result; loading reads an empty "
        "cell (open and save the workbook in a spreadsheet program)" % path,
        "%s:Notes: not a parameter sheet: row 1 is no header Description, Value, Low, Up, "
        "Unit, Name, Type (choose sheets with --sheet)" % path,
        "%s: 5 problems found" % path]


@pytest.mark.parametrize("argv", [
    ["check", "{book}"], ["show", "{book}"], ["get", "{book}", "boom"],
    ["diff", "{book}", "{book}"], ["set", "{book}", "plain", "5"],
    ["check", "{book}", "--no-eval"],
])
def test_no_command_runs_workbook_code_without_eval(cli, books, tmp_path, argv):
    marker = tmp_path / "ran"
    expression = "__import__('os').system('touch %s') or 1" % marker
    path = books.write(tmp_path / "e.xlsx", {"Evals": [
        (None, expression, None, None, None, "boom", "int"),
        (None, "0x10", "-3", "6*7", None, "plain", "int"),
    ]})
    status, out, err = cli(*[arg.replace("{book}", str(path)) for arg in argv])
    assert not marker.exists()
    assert status == (1 if argv[0] == "check" else 2)
    assert "only numbers, strings, parentheses and the operators" in out + err
    if argv[0] == "check":
        assert out.splitlines()[0].startswith("%s:Evals!B2: boom: Value does not load" % path)
        # with --eval the workbook is trusted, and its code runs
        assert cli("check", path, "--eval") == (0, "%s: no problems found\n" % path, "")
        assert marker.exists()


@pytest.mark.parametrize("argv, status, expected", [
    (["--sheet", "Abs"], 0, []),
    (["--sheet", "Rel", "--relative"], 0, []),
    (["--sheet", "Rel"], 1, ["Rel!B3: p: value 10.0 is above its upper limit 0.5; read as "
                             "relative limits (--relative) it is inside them"]),
    (["--sheet", "Shifted", "--relative"], 1, [
        "Shifted!B2: s: value 10.0 is below its lower limit 10.5 (value + low)"]),
])
def test_check_limits_absolute_and_relative(cli, books, tmp_path, argv, status, expected):
    path = books.write(tmp_path / "l.xlsx", {
        "Abs": [(None, 3.3, 3.0, 3.6, "V", "v", "float"), (None, 3, None, 4, None, "n", "int")],
        "Rel": [(None, 0.0, -1, 1, None, "z", "float"), (None, 10, -0.5, 0.5, None, "p", "float")],
        "Shifted": [(None, 10, 0.5, 1, None, "s", "float")],
    })
    code, out, _ = cli("check", path, *argv)
    assert code == status
    assert [line.split(":", 1)[1] for line in out.splitlines()[:-1]] == expected


def test_a_name_a_later_sheet_overrides_is_a_note_unless_strict(cli, supply_book):
    note = {"location": "%s:Station!F2" % supply_book, "sheet": "Station", "row": 2,
            "column": 6, "parameter": "VDD",
            "message": "overrides Supply!F2: a look-up in the book finds this one, of the "
                       "sheet loaded last"}
    status, out, _ = cli("check", supply_book, "--json")
    workbook = json.loads(out)["workbooks"][0]
    assert workbook["notes"] == [note] and note not in workbook["findings"]
    assert status == (1 if workbook["findings"] else 0)
    status, out, _ = cli("check", supply_book, "--strict", "--json")
    workbook = json.loads(out)["workbooks"][0]
    assert status == 1 and note in workbook["findings"] and workbook["notes"] == []
    status, out, _ = cli("check", supply_book)
    assert "%s:Station!F2: note: VDD: overrides Supply!F2" % supply_book in out


def broken_shared_strings(books, path):
    import xlsxwriter
    book = xlsxwriter.Workbook(str(path))
    sheet = book.add_worksheet("Supply")
    sheet.write_row(0, 0, HEADER)
    sheet.write_row(1, 0, [None, "text", None, None, None, "a", "str"])
    book.close()
    with zipfile.ZipFile(str(path)) as source:
        parts = dict((name, source.read(name)) for name in source.namelist())
    strings = parts["xl/sharedStrings.xml"]
    parts["xl/sharedStrings.xml"] = strings[:strings.index(b"<si><t>text")] + b"</sst>"
    with zipfile.ZipFile(str(path), "w") as target:
        for name, data in parts.items():
            target.writestr(name, data)


@pytest.mark.parametrize("make, message", [
    (lambda books, p: None, "no such file"),
    (lambda books, p: os.mkdir(str(p)), "folder holds no .xlsx or .xlsm workbook"),
    (lambda books, p: p.write_text(u"not a workbook"),
     "cannot read as a workbook: BadZipFile: File is not a zip file"),
    (broken_shared_strings, "Supply!B2: cannot read the cell: IndexError"),
])
def test_bad_input_is_one_line_naming_the_file_and_the_rest_is_still_checked(
        cli, books, supply_book, tmp_path, make, message):
    bad = tmp_path / "bad.xlsx"
    make(books, bad)
    status, out, err = cli("check", bad, supply_book, "--sheet", "Supply", "--eval")
    assert status == 2
    assert err.startswith("testparams: error: %s" % bad) and message in err
    assert len(err.splitlines()) == 1
    assert out == "%s: no problems found\n" % supply_book


def test_check_searches_folders_for_workbooks(cli, books, tmp_path):
    good = [(None, 1.0, 0, 2, None, "a", "float")]
    books.write(tmp_path / "b.xlsx", {"S": good})
    (tmp_path / "sub").mkdir()
    books.write(tmp_path / "sub" / "a.xlsm", {"S": [(None, 5.0, 0, 2, None, "a", "float")]})
    (tmp_path / "sub" / "notes.txt").write_text(u"x")
    status, out, _ = cli("check", tmp_path)
    assert status == 1
    assert out.splitlines() == [
        "%s: no problems found" % (tmp_path / "b.xlsx"),
        "%s:S!B2: a: value 5.0 is above its upper limit 2.0" % (tmp_path / "sub" / "a.xlsm"),
        "%s: 1 problem found" % (tmp_path / "sub" / "a.xlsm"),
    ]


def test_an_old_style_sheet_argument_is_pointed_to_the_option(cli, supply_book):
    status, out, err = cli("check", supply_book, "Supply")
    assert status == 2
    assert "Supply: no such file (to choose a sheet, write --sheet Supply)" in err


@pytest.mark.parametrize("support_eval", [False, True])
def test_the_replay_registers_what_loading_registers(books, tmp_path, support_eval):
    """check reads records from its own replay of the rows; they must be the module's."""
    api = pytest.importorskip("orv_testparameters")
    from testparams.loading import Replay
    from testparams.sheets import RawBook
    cells = [
        (1.5, 1, 2, "a", "float"), ("0x1F", "-3", "6*7", "b", " Int "),
        ("yes", None, None, "c", "bool"), (" x ", None, None, "a", None),
        (42, 40, 44, "d", "auto"), ("[1, 2]", None, None, "e", "eval"),
        ("SN", None, None, "f", "bytes"), (3, None, None, 7, "int"),
        (2.5, None, None, "b", "str"),
    ]
    rows = [("d%d" % i, v, low, up, "V", name, t) for i, (v, low, up, name, t) in enumerate(cells)]
    path = books.write(tmp_path / "r.xlsx", {"S": rows})
    with RawBook(str(path)) as raw:
        replay = Replay(api, raw.layout("S"), support_eval)
    if not support_eval:
        assert [(f.row, f.col) for f in replay.failures] == [(7, 2), (9, 6)]
        return
    assert [(f.row, f.col) for f in replay.failures] == [(9, 6)]
    rows.pop(7)  # the row named 7 fails to register; load the others
    path = books.write(tmp_path / "ok.xlsx", {"S": rows})
    table = api.BookParameters(str(path), True).load_sheet("S")
    with RawBook(str(path)) as raw:
        replay = Replay(api, raw.layout("S"), True)
    assert list(replay.records) == table.parameter_names
    for name, (para, _) in replay.records.items():
        loaded = getattr(table, name)
        assert [getattr(para, a) for a in ("name", "desc", "value", "low", "up", "unit", "type")] \
            == [getattr(loaded, a) for a in ("name", "desc", "value", "low", "up", "unit", "type")]


@pytest.mark.parametrize("seed", range(12))
def test_the_replay_finds_what_one_table_and_the_load_find(books, tmp_path, monkeypatch, seed):
    """The replay registers its names into a fresh table every few names:
    over generated sheets (repeated, reserved and non-text names, cells that
    fail) it must refuse the rows one table for all rows refuses, keep the
    same records, and fail exactly where the module's own load fails."""
    api = pytest.importorskip("orv_testparameters")
    from testparams.loading import Replay
    from testparams.sheets import RawBook
    rng = random.Random(seed)
    names = ["a", "b", "c", "sheet_name", "_all_names", "get_value", "__class__", 7, 2.5, True,
             "x y", "value"]
    cells = [(1.5, "float"), ("2", "int"), ("zz", "int"), ("yes", "bool"), ("t", "str"),
             ("[1]", "eval"), (3, None), ("q", "nosuchtype")]
    rows = []
    odd = seed % 3 * 0.05  # a third of the sheets load
    for i in range(rng.randint(5, 40)):
        content, vtype = rng.choice(cells if rng.random() < odd else cells[:2] + cells[3:7])
        name = rng.choice(names) if rng.random() < odd else "p%d" % rng.randint(0, 25)
        rows.append(("d%d" % i, content, None, None, "V", name, vtype))
    path = str(books.write(tmp_path / "g.xlsx", {"S": rows}))

    def replay(per_table):
        monkeypatch.setattr(Replay, "NAMES_PER_TABLE", per_table)
        with RawBook(path) as raw:
            return Replay(api, raw.layout("S"), True)

    def records(r):
        return dict((name, (row, [getattr(para, a) for a in ("name", "desc", "value", "low",
                                                             "up", "unit", "type")]))
                    for name, (para, row) in r.records.items())

    batched, one_table = replay(3), replay(10 ** 9)
    assert [(f.row, f.col, type(f.error)) for f in batched.failures] \
        == [(f.row, f.col, type(f.error)) for f in one_table.failures]
    assert records(batched) == records(one_table)
    assert batched.converted == one_table.converted
    try:
        table = api.BookParameters(path, True).load_sheet("S")
    except Exception as exc:
        assert batched.failures, exc
        first = batched.failures[0]
        assert "!%s%d" % ("ABCDEFG"[first.col - 1], first.row) in str(exc) + "".join(
            getattr(exc, "__notes__", ())), (exc, first)
        return
    assert not batched.failures
    assert list(batched.records) == table.parameter_names
    for name, (row, fields) in records(batched).items():
        loaded = getattr(table, name)
        assert fields == [getattr(loaded, a) for a in ("name", "desc", "value", "low", "up",
                                                       "unit", "type")]


@pytest.mark.parametrize("relative, support_eval", [(False, False), (True, True)])
def test_check_findings_equal_those_of_every_row_looked_at(monkeypatch, relative, support_eval):
    """check leaves rows and records that say nothing to the private extension
    module to sort out, and takes the table's extent and its repeated names
    from shortcuts: over generated sheets (padded, blank and odd names, every
    type word, odd types, cells of every kind, error cells, limits in and out
    of order, repeats, gaps) the findings must be those of every row and
    record looked at in Python, and the table the one that the empty-row rule
    gives."""
    api = pytest.importorskip("orv_testparameters")
    import _testparams as core
    from testparams.checks import SheetCheck
    from testparams.layout import is_blank
    from testparams.sheets import Row, SheetScan
    rng = random.Random(5)
    names = ["a", "b", " a", "b\u3000", "\x85c", 7, 2.5, True, "x y", "d\t"]
    types = [None, "", " ", "float", " Int ", "BOOL", "boolean", "str", "auto", "eval", "bytes",
             "flaot", 7, 2.5, True, "float", "auto", "int"]
    numbers = [None, 0, 1, -1, 2, 0.5, -0.5, 2.5, 1e300, float("nan"), float("inf"), 10 ** 400]
    cells = numbers + [True, False, "yes", "ON", "0x1F", "4.5", " 3 ", "6*7", "abc", "[1]",
                       "#DIV/0!"]
    found = 0
    for case in range(150):
        rows, errors, number = [Row(1, HEADER)], set(), 1
        for _ in range(rng.randint(0, 30)):
            number += 1 if rng.random() < 0.95 else 2
            odd = rng.random()
            name = rng.choice(["", "  ", None]) if odd < 0.03 else rng.choice(names) \
                if odd < 0.2 else "p%d" % rng.randint(0, 40)
            row = ["d"] + [rng.choice(numbers if rng.random() < 0.6 else cells)
                           for _ in range(3)] + ["V", name, rng.choice(types)]
            for col in (2, 3, 4):
                if row[col - 1] == "#DIV/0!" and rng.random() < 0.7:
                    errors.add((number, col))
            rows.append(Row(number, tuple(row)))
        scan = SheetScan("S", rows, errors, {}, [])

        def findings():
            return sorted(SheetCheck(api, scan, support_eval, relative).findings)

        fast = findings()
        with monkeypatch.context() as patched:
            patched.setattr(core, "rows_of_note", lambda rows, *_how: list(rows))
            patched.setattr(core, "records_of_note", lambda entries, _relative: list(entries))
            assert fast == findings(), case
        reachable, end = [], None
        for row in rows[1:]:
            if row.row != len(reachable) + 2 or is_blank(row.cells[5]):
                end = len(reachable) + 2
                break
            reachable.append(row)
        assert (scan.layout.reachable, scan.layout.end_row) == (reachable, end), case
        repeats = [(f.row, f.message) for f in fast if f.message.startswith("name repeats")]
        assert repeats == [(row.row, "name repeats row %d; loading keeps this row's record"
                            % first) for row, first in scan.layout.repeated_names()], case
        found += len(fast)
    assert found > 1000, found
