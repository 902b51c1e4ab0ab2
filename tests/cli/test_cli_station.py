"""The command line at a station: "eval" cells block only what needs them,
every failure has its JSON document, limit modes per sheet."""
import json

import pytest

EVAL_ROWS = {
    "Supply": [("Core supply", 3.3, 3.0, 3.6, "V", "VDD", "float"),
               ("Ramp", "[0.0, 1.2]", None, None, "V", "ramp", "eval"),
               ("Window", 1.0, "[0]", None, None, "win", "eval")],
    "Timing": [("Clock", 40.0, -0.4, 0.4, "ns", "clk", "float")],
}


@pytest.mark.parametrize("argv, status, out", [
    (["show", "Supply"], 0, "[eval] [0.0, 1.2]"),
    (["get", "VDD", "--limits"], 0, "value 3.3\nlow   3.0\nup    3.6\n"),
    (["get", "clk", "--limits", "--relative-sheet", "Timing"], 0,
     "value 40.0\nlow   39.6\nup    40.4\n"),
    (["get", "VDD", "--limits", "--relative-sheet", "Timing"], 0, "low   3.0\n"),
    (["get", "ramp"], 2, ""),
    (["get", "win"], 2, ""),
    (["set", "VDD", "3.31"], 0, "Supply!B2: VDD = 3.31 (was 3.3)"),
    (["set", "ramp", "[1]"], 2, ""),
    (["diff", "SELF"], 0, "no differences"),
])
def test_eval_cells_block_only_what_needs_them(cli, books, tmp_path, argv, status, out):
    path = books.write(tmp_path / "e.xlsx", EVAL_ROWS)
    argv = [argv[0], path] + [path if a == "SELF" else a for a in argv[1:]]
    code, stdout, stderr = cli(*argv)
    assert code == status, stderr
    assert out in stdout
    if status == 2:
        assert '"eval" ' in stderr and "--eval" in stderr and "e.xlsx:Supply!" in stderr


@pytest.mark.parametrize("argv, where", [
    (["get", "BOOK", "nope"], {"file": "BOOK", "sheet": None, "cell": None}),
    (["get", "BOOK", "ramp"], {"file": "BOOK", "sheet": "Supply", "cell": "B3"}),
    (["set", "BOOK", "VDD", "high"], {"file": "BOOK", "sheet": "Supply", "cell": "B2"}),
    (["show", "BOOK", "Nope"], {"file": "BOOK", "sheet": None, "cell": None}),
    (["diff", "MISSING", "BOOK"], {"file": "MISSING", "sheet": None, "cell": None}),
    (["new", "MISSING.txt", "S"], {"file": "MISSING.txt", "sheet": None, "cell": None}),
])
def test_every_failure_is_one_json_document(cli, books, tmp_path, argv, where):
    path = str(books.write(tmp_path / "e.xlsx", EVAL_ROWS))
    missing = str(tmp_path / "missing.xlsx")
    names = {"BOOK": path, "MISSING": missing, "MISSING.txt": missing + ".txt"}
    code, stdout, stderr = cli(*[names.get(a, a) for a in argv], "--json")
    assert code == 2
    doc = json.loads(stdout)                    # exactly one document
    error = doc.pop("error")
    assert doc == {} and error.pop("message") in stderr
    assert error == dict((k, names.get(v, v)) for k, v in where.items())


def test_check_takes_the_limit_mode_per_sheet(cli, books, tmp_path):
    path = books.write(tmp_path / "m.xlsx", {
        "Abs": [(None, 3.3, 3.0, 3.6, "V", "v", "float")],
        "Rel": [(None, 10.0, -0.5, 0.5, None, "p", "float")],
    })
    assert cli("check", path)[0] == 1                       # Rel read as absolute: 10 > 0.5
    assert cli("check", path, "--relative-sheet", "Rel")[0] == 0
    assert cli("check", path, "--relative")[0] == 1         # Abs read as offsets: 3.3 + 3.6 ...


def test_formulas_show_as_such(cli, books, tmp_path):
    path = books.write(tmp_path / "f.xlsx", {"S": [("d", 3.3, "=B2*0.95", "=B2*1.05", "V", "v",
                                                     "float")]})
    code, out, _ = cli("show", path)           # openpyxl stores no results: none is stored
    assert code == 0 and out.count("(no stored result)") == 2
    code, out, _ = cli("get", path, "v", "--limits")
    assert out.splitlines() == ["value 3.3", "low   (no stored result)", "up    (no stored result)"]
    code, out, _ = cli("get", path, "v", "--json")
    assert json.loads(out)["formulas"] == {"low": "=B2*0.95", "up": "=B2*1.05"}


def test_check_finds_stored_results_its_formula_does_not_compute(cli, books, tmp_path):
    import re
    import zipfile

    path = str(books.write(tmp_path / "s.xlsx", {"S": [("d", 3.3, "=B2*0.95", None, "V", "v",
                                                          "float")]}))
    with zipfile.ZipFile(path) as archive:                 # as a program that stores 0 writes it
        parts = dict((n, archive.read(n)) for n in archive.namelist())
    sheet = "xl/worksheets/sheet1.xml"
    parts[sheet] = re.sub(rb"(<f>[^<]*</f>)<v>[^<]*</v>|(<f>[^<]*</f>)", rb"\1\2<v>0</v>",
                          parts[sheet])
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in parts.items():
            archive.writestr(name, data)
    code, out, _ = cli("check", path)
    assert code == 1
    assert "s.xlsx:S!C2: v: formula =B2*0.95 stores 0 but computes 3.135 from the values it reads" \
        in out


@pytest.mark.parametrize("low, force, status, said", [
    ("=B2/2", False, 0, "S!B2: v = 4.0 (was 3.3); Low = 2, Up = 5 recomputed"),
    ('=INDIRECT("B2")/2', False, 2, 'S!C2: =INDIRECT("B2")/2 would be left without a result'),
    ('=INDIRECT("B2")/2', True, 0, "S!B2: v = 4.0 (was 3.3); Up = 5 recomputed"),
])
def test_set_says_the_limits_it_recomputes(cli, books, tmp_path, low, force, status, said):
    path = str(books.write(tmp_path / "r.xlsx", {"S": [("d", 3.3, low, "=B2+1", "V", "v", "float")]}))
    before = books.digest(path)
    code, out, err = cli("set", path, "v", "4", *(["--force"] if force else []))
    assert code == status and said in out + err
    if status:
        assert books.digest(path) == before
        return
    limits = cli("get", path, "v", "--limits")[1].splitlines()
    assert limits[2] == "up    =5.0" and limits[1] == ("low   =2.0" if not force else "low   (no stored result)")
    if force:
        assert "not recomputed (INDIRECT)" in err
