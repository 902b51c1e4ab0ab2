"""Recalculates a workbook in LibreOffice Calc and writes every cell's value.

Run by a Python that has LibreOffice's `uno` module (Debian: python3-uno with
/usr/bin/python3):

    /usr/bin/python3 office_calc.py BOOK.xlsx OUT.json [--timeout SECONDS]

soffice runs headless with a private profile in a temporary folder, listens
on a pipe of its own, and is shut down (killed when it does not go) whatever
happens. OUT.json: {"sheets": {title: {"A1": [kind, value], ...}}} with kind
"number", "text", "boolean", "error" (value: the error text as a workbook
stores it, or "Err:NNN") or "blank"; only formula cells are written.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

# Calc's internal error numbers and the error values of workbook files.
# Err:502 ("invalid argument") has no counterpart: it stands where the file
# format's programs give #NUM! (SQRT(-1)) as well as #VALUE! (LEFT("a",-1)),
# and is kept as it is for the comparison to decide.
ERRORS = {532: "#DIV/0!", 519: "#VALUE!", 524: "#REF!", 525: "#NAME?", 503: "#NUM!",
          32767: "#N/A", 521: "#NULL!", 504: "#VALUE!", 511: "#VALUE!", 522: "#VALUE!"}


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def column_name(c):
    s = ""
    c += 1
    while c:
        c, r = divmod(c - 1, 26)
        s = chr(65 + r) + s
    return s


def connect(pipe, proc, deadline):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    while True:
        try:
            return resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
        except NoConnectException:
            if proc.poll() is not None:
                raise RuntimeError("soffice ended with status %s before accepting" % proc.returncode)
            if time.time() > deadline:
                raise RuntimeError("soffice did not accept a connection in time")
            time.sleep(0.2)


def read_book(doc):
    from com.sun.star.table.CellContentType import FORMULA
    out = {}
    sheets = doc.Sheets
    for i in range(sheets.Count):
        sheet = sheets.getByIndex(i)
        cursor = sheet.createCursor()
        cursor.gotoEndOfUsedArea(False)
        last_row = cursor.RangeAddress.EndRow
        last_col = cursor.RangeAddress.EndColumn
        cells = {}
        if last_row >= 0 and last_col >= 0:
            block = sheet.getCellRangeByPosition(0, 0, last_col, last_row)
            formulas = block.getFormulaArray()
            for r in range(last_row + 1):
                for c in range(last_col + 1):
                    if not formulas[r][c].startswith("="):
                        continue
                    cell = sheet.getCellByPosition(c, r)
                    if cell.getType() != FORMULA:
                        continue
                    name = column_name(c) + str(r + 1)
                    err = cell.getError()
                    if err:
                        cells[name] = ["error", ERRORS.get(err, "Err:%d" % err)]
                        continue
                    kind = cell.FormulaResultType2  # com.sun.star.sheet.FormulaResult
                    if kind == 1:
                        fmt = doc.NumberFormats.getByKey(cell.NumberFormat)
                        is_bool = fmt.Type == 1024  # NumberFormat.LOGICAL
                        cells[name] = ["boolean", bool(cell.getValue())] if is_bool else ["number", cell.getValue()]
                    elif kind == 2:
                        cells[name] = ["text", cell.getString()]
                    else:
                        cells[name] = ["error", "Err:%d" % err]
        out[sheet.Name] = cells
    return out


def main():
    args = sys.argv[1:]
    timeout = 300.0
    if "--timeout" in args:
        i = args.index("--timeout")
        timeout = float(args[i + 1])
        del args[i:i + 2]
    book, target = os.path.abspath(args[0]), args[1]
    profile = tempfile.mkdtemp(prefix="tp-office-")
    pipe = "tp_calc_%d" % os.getpid()
    proc = subprocess.Popen(
        ["soffice", "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
         "-env:UserInstallation=file://" + profile, "--accept=pipe,name=%s;urp;" % pipe],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    deadline = time.time() + timeout
    desktop = None
    try:
        ctx = connect(pipe, proc, deadline)
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(book), "_blank", 0,
                                           (prop("Hidden", True),))
        if doc is None:
            raise RuntimeError("soffice could not open " + book)
        doc.calculateAll()
        result = {"sheets": read_book(doc)}
        doc.close(True)
        with open(target, "w") as f:
            json.dump(result, f)
    finally:
        try:
            if desktop is not None:
                desktop.terminate()
        except Exception:
            pass
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
