"""Sheet loading speed: BookParameters.load_sheet next to openpyxl's own read
of the same sheet, and next to python-calamine (a reader written in Rust)
where it is installed, in one process.

For each size a workbook of that many parameter rows of mixed variable types
(str, no type, int, float, bool, auto, eval, string; with and without limits
and units) is made once in bench/data/.  Then, alternately:

  module:    BookParameters(path).load_sheet(sheet): the module reads the
             file itself (the library opens only a cut-down copy of the
             package, whose verdict the process keeps)
  openpyxl:  load_workbook(path, read_only=True, data_only=True) and one
             ws.iter_rows(min_row=2, max_col=7, values_only=True) pass
  calamine:  CalamineWorkbook.from_path(path).get_sheet_by_name(sheet)
             .to_python()  (pip install python-calamine, or ".[bench]")

and the medians are printed with their ratios to openpyxl (target: module at
most 0.08 x openpyxl, and below calamine).  The first load of each workbook in
the process, which pays for the library's open of the copy, is printed on
its own ("cold").

    python bench/bench_load.py                          # 1k, 10k, 100k rows
    python bench/bench_load.py --sizes 1000,10000 --repeat 7
    python bench/bench_load.py --quick                  # 1k rows, 3 rounds
"""
import argparse
import sys

import openpyxl

import benchutil

SHEET = "Params"
TARGET = 0.08
LARGE = 50000


def expected_records(pyref, path):
    """(name, desc, value, low, up, unit, type) of every row, converted by the
    reference's _parse_value from the raw cells openpyxl reads."""
    parser = pyref.SheetParameters()
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    out = []
    for desc, value, low, up, unit, name, _type in wb[SHEET].iter_rows(min_row=2, max_col=7, values_only=True):
        out.append((name, desc, parser._parse_value(value, _type), parser._parse_value(low, _type),
                    parser._parse_value(up, _type), unit, _type))
    wb.close()
    return out


def check_table(table, expected):
    names = table.parameter_names
    if names != [rec[0] for rec in expected]:
        return "parameter names differ (%d loaded, %d expected)" % (len(names), len(expected))
    for rec in expected:
        p = table.get_parameter(rec[0])
        got = (p.name, p.desc, p.value, p.low, p.up, p.unit, p.type)
        if got != rec or any(type(a) is not type(b) for a, b in zip(got, rec)):
            return "record %s differs: %r, expected %r" % (rec[0], got, rec)
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchutil.add_module_option(parser)
    benchutil.add_clock_option(parser)
    benchutil.add_size_options(parser, "1000,10000,100000", LARGE, 1000,
                               repeat_help="timed rounds per size (median reported)")
    parser.add_argument("--gc", action="store_true",
                        help="keep the cyclic garbage collector on while timing (off by default, as in timeit)")
    args = parser.parse_args(argv)
    sizes = benchutil.sizes_of(args, 1000)

    benchutil.set_clock(args.clock)
    module = benchutil.import_module(args.module)
    pyref = benchutil.import_pyref()
    print(benchutil.describe_environment(module))
    print("clock      %s" % args.clock)
    print("garbage collector during timing: %s" % ("on" if args.gc else "off"))

    try:
        from python_calamine import CalamineWorkbook
    except ImportError:
        CalamineWorkbook = None
        print("python-calamine is not installed: its side is left out (pip install python-calamine)")

    rows = []
    for size in sizes:
        path = benchutil.mixed_workbook(size, SHEET)
        repeat = args.repeat if size < LARGE else min(args.repeat, args.repeat_large)
        keep = []

        def module_load():
            keep.append(module.BookParameters(path).load_sheet(SHEET))

        def openpyxl_read():
            wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
            for row in wb[SHEET].iter_rows(min_row=2, max_col=7, values_only=True):
                pass
            keep.append(wb)

        def calamine_read():
            keep.append(CalamineWorkbook.from_path(path).get_sheet_by_name(SHEET).to_python())

        # Untimed first round of each, which also checks what the module read;
        # the module's first load of the file in this process is timed apart.
        cold = benchutil.time_once(module_load, not args.gc)
        problem = check_table(keep[0], expected_records(pyref, path))
        if problem:
            print("%d rows: module loaded wrong data: %s; not timing." % (size, problem))
            return 1
        openpyxl_read()
        keep.clear()

        sides = [module_load, openpyxl_read] + ([calamine_read] if CalamineWorkbook else [])
        times = benchutil.time_side_by_side(sides, repeat, setup=keep.clear, gc_off=not args.gc)
        keep.clear()
        mod, opx = benchutil.median(times[0]), benchutil.median(times[1])
        cal = benchutil.median(times[2]) if CalamineWorkbook else None
        ratio = mod / opx
        verdict = "ok" if ratio <= TARGET and (cal is None or mod < cal) else "ABOVE"
        rows.append((size, repeat, benchutil.fmt_seconds(mod), benchutil.fmt_seconds(opx),
                     benchutil.fmt_seconds(cal) if cal else "-", "%.3f" % ratio,
                     "%.3f" % (cal / opx) if cal else "-", verdict, "%.3f" % (min(times[0]) / min(times[1])),
                     "%.3f" % (cold / opx)))
        print("  %d rows: module %s (cold %s), openpyxl %s, calamine %s (all rounds: %s)" % (
            size, benchutil.fmt_seconds(mod), benchutil.fmt_seconds(cold), benchutil.fmt_seconds(opx),
            benchutil.fmt_seconds(cal) if cal else "-",
            "; ".join(", ".join("%.4f" % t for t in side) for side in times)))
    print()
    benchutil.print_table(["rows", "rounds", "module load_sheet", "openpyxl read", "calamine read", "module ratio",
                           "calamine ratio", "target <=%.2f, < calamine" % TARGET, "ratio of minima",
                           "cold ratio"], rows)
    print("(medians, ratios to openpyxl; 'ratio of minima' compares the fastest rounds, the figure least\n"
          " disturbed by other load on the machine; 'cold' is the first load of the file in the process)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
