"""Saved workbooks opened in a real office program: LibreOffice Calc, headless,
converts them to CSV (one file per sheet) and the values are compared."""
import csv
import os
import shutil
import subprocess

import openpyxl
import pytest

from orv_testparameters import BookParameters

from test_save_keeps import FORMULAS, formula_book

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
pytestmark = pytest.mark.skipif(SOFFICE is None, reason="LibreOffice (soffice) is not installed")

CSV_ALL_SHEETS = 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1'


def soffice(tmp_path, target, *paths):
    """Converts `paths` in one run of soffice; returns the output folder."""
    out = tmp_path / ("out-" + target.split(":")[0])
    profile = (tmp_path / "profile").as_uri()
    subprocess.run([SOFFICE, "-env:UserInstallation=" + profile, "--headless", "--convert-to", target,
                    "--outdir", str(out)] + [str(p) for p in paths],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
    return out


def sheet_csv(folder, stem, sheet):
    with open(os.path.join(str(folder), "%s-%s.csv" % (stem, sheet)), newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def test_office_program_shows_kept_results_and_recalculates_removed_ones(tmp_path):
    path = formula_book(str(tmp_path / "f.xlsx"))
    book = BookParameters(path)
    book.load_sheet("Supply")
    book.set_value("VDD", 3.4)
    book.save()
    out = soffice(tmp_path, CSV_ALL_SHEETS, path)
    calc = [row[0] if row else "" for row in sheet_csv(out, "f", "Calc")]
    assert sheet_csv(out, "f", "Supply")[1][1] == "3.4"
    assert calc[0] == "6.8"                      # =Supply!B2*2, computed again
    for shown, (formula, stored, reads) in zip(calc, FORMULAS):
        assert shown != "", formula              # no formula is left without a value
        # LibreOffice reads no 3-D reference of this form and shows #NAME? there.
        if not reads and "'Supply:Calc'" not in formula:
            assert shown in (str(stored), str(stored).upper()), formula


def test_workbook_written_by_the_office_program_keeps_results_of_other_sheets(tmp_path):
    source = tmp_path / "src.xlsx"
    wb = openpyxl.Workbook()
    supply = wb.active
    supply.title = "Supply"
    supply.append(["Description", "Value", "Low", "Up", "Unit", "Name", "Type"])
    supply.append(["current", 12, 10, 14, "mA", "IDD", "int"])
    timing = wb.create_sheet("Timing")
    timing.append(["Description", "Value", "Low", "Up", "Unit", "Name", "Type"])
    timing.append(["span", "=C2+D2", 4, 6, "ms", "RETRY_SPAN", "int"])
    timing.append(["twice", "=Supply!B2*2", None, None, "mA", "IDD2", "int"])
    wb.save(str(source))
    folder = soffice(tmp_path, "xlsx", source)     # the office program stores the results
    path = str(tmp_path / "office.xlsx")
    shutil.copyfile(str(folder / "src.xlsx"), path)

    plain = str(tmp_path / "plain.xlsx")
    openpyxl.load_workbook(path).save(plain)
    try:
        openpyxl.load_workbook(plain, read_only=True).close()
    except IndexError as error:
        pytest.skip("this openpyxl cannot read back its own save of the file: %r" % error)

    book = BookParameters(path)
    book.load_sheet("Supply")
    book.set_value("IDD", 13)
    book.save()
    after = BookParameters(path)
    timing = after.load_sheet("Timing")
    assert timing.get_value("RETRY_SPAN") == 10    # kept: reads nothing the save changed
    assert timing.get_value("IDD2") == 26          # computed again: reads IDD
    out = soffice(tmp_path, CSV_ALL_SHEETS, path)
    rows = sheet_csv(out, "office", "Timing")
    assert rows[1][1] == "10" and rows[2][1] == "26"
