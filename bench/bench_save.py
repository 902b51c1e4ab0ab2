"""Book saving speed and memory: one changed value saved by
BookParameters.save, beside openpyxl doing the same change itself.

For each size (10,000 and 100,000 parameter rows by default) a workbook is
made with the parameter sheet, a second sheet and a picture.  Its sheet is
loaded with BookParameters (not timed).  Then, alternately, each from a fresh
copy of the file:

  module:   set_value on one parameter, then save()
  openpyxl: what a caller does for the same change without the module:
            load_workbook(path) (editable), the one Value cell written,
            wb.save(path)

Before timing, both files are read back and must hold the same values in
every cell of the parameter sheet.  The medians are printed with their ratio
(target: at most 0.10).  The module's save writes the package itself: every
part but the changed sheet's is copied as it is, and that one is streamed
through, its changed cell rewritten, so its cost follows the size of that
sheet part.

Formulas: a second comparison saves a sheet whose every Low and Up is a
formula of its Value (=B2*0.95, =ROUND(B2*1.05,3)) with every Value
changed, beside the same sheet holding those limits as plain numbers.  The
difference is what the formulas cost the save: finding the formulas each
change feeds, computing them again and writing their new results (target:
at most 5% of the save).

Memory: a child process loads the sheet, starts tracemalloc, resets its
peak resident size (/proc/self/clear_refs) and saves once; it reports the
Python allocations' peak during the save and how far the resident set grew
(VmHWM), beside the unpacked size of the sheet part.

    python bench/bench_save.py
    python bench/bench_save.py --quick        # 2,000 rows, 3 rounds
    python bench/bench_save.py --no-formulas  # the first comparison alone
"""
import argparse
import io
import json
import os
import subprocess
import sys
import warnings
import zipfile

import openpyxl

import benchutil

SHEET = "Params"
TARGET = 0.10


def bench_workbook(rows):
    """Path of a workbook: `rows` mixed parameter rows, a second sheet, a picture."""
    path = benchutil.data_path("save_%d_v%d.xlsx" % (rows, benchutil.DATA_VERSION))
    if os.path.exists(path):
        return path
    import xlsxwriter
    from PIL import Image
    picture = io.BytesIO()
    Image.new("RGB", (64, 48), (200, 30, 30)).save(picture, "PNG")
    tmp = path + ".tmp.xlsx"
    wb = xlsxwriter.Workbook(tmp)
    ws = wb.add_worksheet(SHEET)
    ws.write_row(0, 0, benchutil.HEADER)
    for r, row in enumerate(benchutil.mixed_rows(rows), 1):
        for c, v in enumerate(row):
            if v is not None:
                ws.write(r, c, v)
    other = wb.add_worksheet("Notes")
    for r in range(200):
        other.write_row(r, 0, ["note %d" % r, r, r * 0.5])
    other.insert_image("E2", "logo.png", {"image_data": picture})
    wb.close()
    os.replace(tmp, path)
    return path


def limits_workbook(rows, formulas):
    """Path of a workbook of `rows` float parameters whose Low and Up are
    formulas of the Value (with their stored results) or those results as numbers."""
    path = benchutil.data_path("limits_%d_%s_v%d.xlsx" % (rows, "f" if formulas else "n", benchutil.DATA_VERSION))
    if os.path.exists(path):
        return path
    import xlsxwriter
    tmp = path + ".tmp.xlsx"
    wb = xlsxwriter.Workbook(tmp)
    ws = wb.add_worksheet(SHEET)
    ws.write_row(0, 0, benchutil.HEADER)
    for r in range(1, rows + 1):
        value = 1.0 + r * 0.001
        low, up = value * 0.95, round(value * 1.05, 3)
        ws.write_row(r, 0, ["row %d" % r, value])
        if formulas:
            ws.write_formula(r, 2, "=B%d*0.95" % (r + 1), None, low)
            ws.write_formula(r, 3, "=ROUND(B%d*1.05,3)" % (r + 1), None, up)
        else:
            ws.write_row(r, 2, [low, up])
        ws.write_row(r, 4, ["V", "P%d" % r, "float"])
    wb.close()
    os.replace(tmp, path)
    return path


def compare_formulas(module, rows, args):
    sources = [limits_workbook(rows, True), limits_workbook(rows, False)]
    paths = [benchutil.data_path("limits_module_%s.xlsx" % side) for side in "fn"]
    books = [None, None]
    step = [0.0]

    def setup():
        step[0] += 0.5
        for i in (0, 1):
            benchutil.copy_file(sources[i], paths[i])
            books[i] = module.BookParameters(paths[i])
            table = books[i].load_sheet(SHEET)
            for name in table.parameter_names:
                p = table.get_parameter(name)
                p.value = p.value + step[0]

    def save(i):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            books[i].save()

    setup()
    save(0)
    check = module.BookParameters(paths[0]).load_sheet(SHEET)
    first = check.get_parameter(check.parameter_names[0])
    if first.low != first.value * 0.95:
        print("The formula limits were not computed again; not timing.")
        return None
    with_formulas, plain = benchutil.time_pair(lambda: save(0), lambda: save(1), args.repeat, setup=setup,
                                               gc_off=not args.gc)
    f, n = benchutil.median(with_formulas), benchutil.median(plain)
    for path in paths:
        os.remove(path)
    share = (f - n) / f
    return (rows, args.repeat, benchutil.fmt_seconds(f), benchutil.fmt_seconds(n), "%.1f%%" % (100 * share),
            "ok" if share <= 0.05 else "ABOVE 5%")


def sheet_values(path):
    wb = openpyxl.load_workbook(path, read_only=True)
    ws = wb[SHEET]
    ws.reset_dimensions()
    rows = [tuple(r) for r in ws.iter_rows(values_only=True)]
    wb.close()
    while rows and all(v is None for v in rows[-1]):
        rows.pop()
    return rows


def sheet_part_size(path):
    with zipfile.ZipFile(path) as z:
        return z.getinfo("xl/worksheets/sheet1.xml").file_size


CHILD = r"""
import json, os, sys, tracemalloc, warnings
sys.path[:0] = %(path)r
import benchutil
module = benchutil.import_module(%(module)r)
book = module.BookParameters(%(file)r)
table = book.load_sheet(%(sheet)r)
name = [n for n in table.parameter_names if table.get_parameter(n).type == "float"][0]
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
before = hwm()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
reset = hwm()
tracemalloc.start()
book.set_value(name, 1000.5)
book.save()
current, peak = tracemalloc.get_traced_memory()
tracemalloc.stop()
print(json.dumps({"peak": peak, "hwm_before": reset, "hwm_after": hwm()}))
"""


def memory(module_name, source):
    path = benchutil.data_path("save_memory.xlsx")
    benchutil.copy_file(source, path)
    here = os.path.dirname(os.path.abspath(__file__))
    code = CHILD % {"path": [here, os.path.dirname(here)], "module": module_name, "file": path, "sheet": SHEET}
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, check=True).stdout
    os.remove(path)
    return json.loads(out.decode().strip().splitlines()[-1])


def compare(module, source, args):
    mod_path = benchutil.data_path("save_module.xlsx")
    opx_path = benchutil.data_path("save_openpyxl.xlsx")
    benchutil.copy_file(source, mod_path)
    book = module.BookParameters(mod_path)
    table = book.load_sheet(SHEET)
    names = table.parameter_names
    name = [n for n in names if table.get_parameter(n).type == "float"][0]
    row = names.index(name) + 2
    value = [1000.5]

    def module_save():
        value[0] += 1
        book.set_value(name, value[0])
        book.save()

    def openpyxl_save():
        wb = openpyxl.load_workbook(opx_path)
        wb[SHEET].cell(row=row, column=2).value = value[0]
        wb.save(opx_path)

    def fresh_copies():
        benchutil.copy_file(source, mod_path)
        benchutil.copy_file(source, opx_path)

    fresh_copies()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        module_save()
        openpyxl_save()
    if sheet_values(mod_path) != sheet_values(opx_path):
        print("The module's file differs from openpyxl's; not timing.")
        return None
    mod_times, opx_times = benchutil.time_pair(module_save, openpyxl_save, args.repeat, setup=fresh_copies,
                                               gc_off=not args.gc)
    mod, opx = benchutil.median(mod_times), benchutil.median(opx_times)
    for path in (mod_path, opx_path):
        os.remove(path)
    m = memory(args.module, source)
    part = sheet_part_size(source)
    grew = max(0, m["hwm_after"] - m["hwm_before"])
    ratio = mod / opx
    return (len(names), os.path.getsize(source), args.repeat, benchutil.fmt_seconds(mod), benchutil.fmt_seconds(opx),
            "%.3f" % ratio, "ok" if ratio <= TARGET else "ABOVE %.2f" % TARGET,
            "%.1f MB" % (part / 1e6), "%.2f MB" % (m["peak"] / 1e6), "%.2f MB" % (grew / 1e6))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchutil.add_module_option(parser)
    benchutil.add_clock_option(parser)
    parser.add_argument("--sizes", default="10000,100000", help="parameter rows, comma-separated")
    parser.add_argument("--repeat", type=int, default=5, help="timed rounds (median reported)")
    parser.add_argument("--gc", action="store_true", help="keep the garbage collector on while timing")
    parser.add_argument("--quick", action="store_true", help="2,000 rows, 3 rounds")
    parser.add_argument("--no-formulas", dest="formulas", action="store_false",
                        help="leave out the comparison of formula limits")
    args = parser.parse_args(argv)
    if args.quick:
        args.sizes, args.repeat = "2000", 3
    benchutil.set_clock(args.clock)
    module = benchutil.import_module(args.module)
    print(benchutil.describe_environment(module))
    print("clock      %s" % args.clock)
    results = []
    for size in [int(s) for s in args.sizes.split(",")]:
        result = compare(module, bench_workbook(size), args)
        if result is None:
            return 1
        results.append(result)
    print()
    benchutil.print_table(
        ["rows", "file bytes", "rounds", "module set_value+save", "openpyxl open+write+save", "ratio",
         "target <=%.2f" % TARGET, "sheet part unpacked", "save: Python peak", "save: resident growth"], results)
    print("(medians; memory from one save in a child process: tracemalloc's peak and the growth of VmHWM)")
    if args.formulas:
        results = []
        for size in [int(s) for s in args.sizes.split(",")]:
            result = compare_formulas(module, size, args)
            if result is None:
                return 1
            results.append(result)
        print()
        benchutil.print_table(
            ["rows", "rounds", "save, Low and Up formulas", "save, Low and Up numbers", "formulas' share",
             "target <=5%"], results)
        print("(every Value changed; medians)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
