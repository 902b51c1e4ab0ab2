"""The formula evaluator judged against LibreOffice Calc, and its coverage of
the formulas in the shared workbook corpus.

The differential test writes generated formulas into a workbook, has Calc
recalculate it (tests/calc/office_calc.py under /usr/bin/python3 with
Debian's python3-uno) and compares every result with the evaluator's
(tests/calc/driver.cpp). It skips where soffice or uno is missing. A larger
run by hand: python tests/calc/diffrun.py --seed 11 --count 20000
"""
import glob
import os
import re
import signal
import subprocess
import sys
import warnings

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import diffrun  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus", "calamine")
VOLATILE = re.compile(r"\b(NOW|TODAY|RAND|RANDBETWEEN|RANDARRAY|INDIRECT|OFFSET|CELL|INFO)\s*\(", re.I)
OTHER_BOOK = re.compile(r"\[\d+\]|'\[")
ERRORS = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"}


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    try:
        return diffrun.build_driver(str(tmp_path_factory.mktemp("calc") / "driver"))
    except OSError as e:
        pytest.skip("no C++ compiler: %s" % e)


def test_differential_against_office(tmp_path, driver):
    if not diffrun.office_available():
        pytest.skip("LibreOffice (soffice) with /usr/bin/python3 and uno is not installed")
    total, bad = diffrun.compare(20240613, 2500, tmp_path)
    shown = "\n".join("%s =%s ours %r office %r" % b for b in bad[:30])
    assert not bad, "%d of %d formulas disagree:\n%s" % (len(bad), total, shown)
    assert total == 2500


def _stored_results(path, part):
    """{cell: [kind, value]} of the formula cells of a sheet part that hold a result."""
    import zipfile
    from xml.etree import ElementTree

    ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    kinds = {"str": "text", "b": "boolean", "e": "error", None: "number", "n": "number"}
    out = {}
    with zipfile.ZipFile(path) as z:
        root = ElementTree.fromstring(z.read(part))
    for c in root.iter(ns + "c"):
        v = c.find(ns + "v")
        if c.find(ns + "f") is None or v is None:
            continue
        kind = kinds[c.get("t")]
        value = v.text or ""
        out[c.get("r")] = [kind, float(value) if kind == "number" else value == "1" if kind == "boolean" else value]
    return out


@pytest.mark.parametrize("library", [False, True], ids=["own writer", "through openpyxl"])
def test_a_save_computes_what_office_computes(tmp_path, library):
    """The generated formulas, each fed by a parameter through IF, computed
    by a save that changes the parameter; LibreOffice recalculates the saved
    file and every stored result must be its."""
    if not diffrun.office_available():
        pytest.skip("LibreOffice (soffice) with /usr/bin/python3 and uno is not installed")
    import openpyxl
    from orv_testparameters import BookParameters

    path, _, formulas = diffrun.generate.build(20261213, 1500, tmp_path)
    wb = openpyxl.load_workbook(path)
    params = wb.create_sheet("P")
    params.append(["Description", "Value", "Low", "Up", "Unit", "Name", "Type"])
    params.append(["gate", 1, None, None, None, "GATE", "int"])
    for cell, text in formulas.items():
        wb["F"][cell.split("!")[1]] = "=IF(P!$B$2>1,%s,0)" % text
    wb.save(path)
    book = BookParameters(path)
    book.load_sheet("P")
    book.set_value("GATE", 2)
    from saving import save_caught
    caught = save_caught(book, library)
    ours = _stored_results(path, "xl/worksheets/sheet2.xml")
    assert len(ours) == len(formulas) == 1500, [str(w.message)[:500] for w in caught]   # every one computed
    theirs = diffrun.run_office(path, str(tmp_path / "office.json"))
    bad = [(cell, text, ours.get(cell.split("!")[1]), theirs.get(cell)) for cell, text in formulas.items()
           if not diffrun.agree(text, ours.get(cell.split("!")[1]), theirs.get(cell))]
    shown = "\n".join("%s =%s saved %r office %r" % b for b in bad[:30])
    assert not bad, "%d of %d formulas disagree:\n%s\n%s" % (len(bad), len(formulas), shown,
                                                            [str(w.message)[:500] for w in caught])


def _stored(value):
    """A stored formula result as the driver's kind and text, or ()."""
    if isinstance(value, bool):
        return ("b", "TRUE" if value else "FALSE")
    if isinstance(value, (int, float)):
        return ("n", repr(float(value)))
    if isinstance(value, str):
        return ("e", value) if value in ERRORS else ("s", diffrun.generate._escape(value))
    return ()


def _corpus_book(path):
    """The driver's description of a corpus workbook (with the formulas'
    stored results and the workbook's iteration) and its formula count."""
    import zipfile

    import openpyxl

    wb = openpyxl.load_workbook(path, read_only=True)
    results = {(ws.title, cell.coordinate): cell.value
               for ws in openpyxl.load_workbook(path, read_only=True, data_only=True).worksheets
               for row in ws.iter_rows() for cell in row if hasattr(cell, "coordinate")}
    lines, formulas = [], 0
    with zipfile.ZipFile(path) as z:
        calc = re.search(rb"<(?:\w+:)?calcPr\b[^>]*>", z.read("xl/workbook.xml"))
    if calc and re.search(rb'\biterate="(1|true)"', calc.group(0)):
        count = re.search(rb'\biterateCount="(\d+)"', calc.group(0))
        lines.append("iterate\t%s" % (count.group(1).decode() if count else "100"))
    for ws in wb.worksheets:
        lines.append("sheet\t%s" % ws.title)
    titles = [ws.title for ws in wb.worksheets]
    names = []
    defined = getattr(wb, "defined_names", None)
    if hasattr(defined, "definedName"):  # openpyxl 3.0
        names = [(d.name, titles[d.localSheetId] if d.localSheetId is not None else "", d.attr_text)
                 for d in defined.definedName]
    elif defined is not None:
        names = [(n, "", d.attr_text) for n, d in defined.items()]
    for name, sheet, text in names:
        if text:
            lines.append("name\t%s\t%s\t%s" % (name, sheet, diffrun.generate._escape(text)))
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                value = getattr(cell, "value", None)
                if value is None or not hasattr(cell, "coordinate"):
                    continue
                where = "cell\t%s\t%s\t" % (ws.title, cell.coordinate)
                if isinstance(value, str) and value.startswith("=") and len(value) > 1:
                    text = value[1:]
                    if VOLATILE.search(text) or OTHER_BOOK.search(text):
                        continue
                    formulas += 1
                    result = _stored(results.get((ws.title, cell.coordinate)))
                    lines.append(where + "f\t" + diffrun.generate._escape(text) + "".join("\t" + r for r in result))
                elif isinstance(value, bool):
                    lines.append(where + "b\t" + ("TRUE" if value else "FALSE"))
                elif isinstance(value, (int, float)):
                    lines.append(where + "n\t%r" % float(value))
                elif isinstance(value, str):
                    lines.append(where + "s\t" + diffrun.generate._escape(value))
    return "\n".join(lines) + "\n", formulas


def _timeout(*args):
    raise TimeoutError()


def test_corpus_formulas_are_computed(driver):
    books = sorted(glob.glob(os.path.join(CORPUS, "*.xlsx")))
    if not books:
        pytest.skip("corpus folder missing: " + CORPUS)
    total = computed = 0
    reasons = {}
    use_alarm = hasattr(signal, "SIGALRM")
    if use_alarm:
        previous = signal.signal(signal.SIGALRM, _timeout)
    try:
        for path in books:
            try:
                if use_alarm:
                    signal.alarm(15)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    description, count = _corpus_book(path)
            except Exception:  # a workbook openpyxl cannot read (or not in time) is not counted
                continue
            finally:
                if use_alarm:
                    signal.alarm(0)
            if not count:
                continue
            outcomes = diffrun.run_driver(driver, description)
            total += count
            for cell, (kind, value) in outcomes.items():
                if kind == "not-computed":
                    reasons[value] = reasons.get(value, 0) + 1
                else:
                    computed += 1
    finally:
        if use_alarm:
            signal.signal(signal.SIGALRM, previous)
    assert total > 0
    print("\ncorpus: %d of %d formulas computed (%.1f%%); not computed: %r"
          % (computed, total, 100.0 * computed / total, reasons))
    assert computed / total >= 0.95, reasons
