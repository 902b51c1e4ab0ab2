"""Run by the system's python3 with Debian's python3-uno: opens workbooks in a
headless LibreOffice, recalculates everything and prints, per workbook, every
cell of every sheet as LibreOffice computes it (JSON on stdout):

    {"path": {"Sheet": {"B2": [formula or "", value], ...}, ...}, ...}

value is a number, a text, or null for an empty cell.

    /usr/bin/python3 office_recalc.py PROFILE_DIR BOOK.xlsx [BOOK.xlsx ...]
"""
import json
import os
import subprocess
import sys
import time

import uno
from com.sun.star.beans import PropertyValue


def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p


def column_name(index):
    out = ""
    index += 1
    while index:
        index, r = divmod(index - 1, 26)
        out = chr(65 + r) + out
    return out


def connect(pipe, tries=200):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    for _ in range(tries):
        try:
            return resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
        except Exception:
            time.sleep(0.1)
    raise RuntimeError("LibreOffice did not answer")


def cells_of(doc):
    out = {}
    sheets = doc.Sheets
    for i in range(sheets.Count):
        sheet = sheets.getByIndex(i)
        cursor = sheet.createCursor()
        cursor.gotoEndOfUsedArea(False)
        last_row, last_col = cursor.RangeAddress.EndRow, cursor.RangeAddress.EndColumn
        cells = {}
        rng = sheet.getCellRangeByPosition(0, 0, last_col, last_row)
        formulas = rng.getFormulaArray()
        data = rng.getDataArray()
        for r in range(last_row + 1):
            for c in range(last_col + 1):
                formula = formulas[r][c]
                value = data[r][c]
                if formula == "" and value == "":
                    continue
                cell = sheet.getCellByPosition(c, r)
                is_formula = formula.startswith("=")
                kind = cell.Type.value  # EMPTY, VALUE, TEXT, FORMULA
                if kind == "EMPTY":
                    value = None
                cells[column_name(c) + str(r + 1)] = [formula if is_formula else "", value]
        out[sheet.Name] = cells
    return out


def main():
    profile, paths = sys.argv[1], sys.argv[2:]
    pipe = "tp%d" % os.getpid()
    office = subprocess.Popen(["soffice", "--headless", "--invisible", "--norestore", "--nologo",
                               "-env:UserInstallation=" + uno.systemPathToFileUrl(os.path.abspath(profile)),
                               "--accept=pipe,name=%s;urp;" % pipe],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        context = connect(pipe)
        desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
        result = {}
        for path in paths:
            url = uno.systemPathToFileUrl(os.path.abspath(path))
            doc = desktop.loadComponentFromURL(url, "_blank", 0, (prop("Hidden", True),))
            try:
                doc.calculateAll()
                result[path] = cells_of(doc)
            finally:
                doc.close(True)
        print(json.dumps(result))
        try:
            desktop.terminate()
        except Exception:
            pass
    finally:
        try:
            office.wait(timeout=30)
        except subprocess.TimeoutExpired:
            office.kill()
            office.wait()


if __name__ == "__main__":
    main()
