"""The differential comparison itself, shared by the test and by hand runs:

    python tests/calc/diffrun.py --seed 7 --count 20000 [--show 50]
"""
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import generate  # noqa: E402

OFFICE_PYTHON = "/usr/bin/python3"


def office_available():
    if shutil.which("soffice") is None or not os.path.exists(OFFICE_PYTHON):
        return False
    return subprocess.run([OFFICE_PYTHON, "-c", "import uno"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def build_driver(target):
    sources = [os.path.join(HERE, "driver.cpp")]
    calc = os.path.join(ROOT, "testparameters", "package", "calc")
    sources += sorted(os.path.join(calc, f) for f in os.listdir(calc) if f.endswith(".cpp"))
    command = [os.environ.get("CXX", "g++"), "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror",
               "-I", os.path.join(ROOT, "testparameters"), "-o", target] + sources
    built = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if built.returncode != 0:
        raise RuntimeError("the driver does not build:\n" + built.stdout[-5000:])
    return target


def run_driver(driver, description):
    run = subprocess.run([driver], input=description, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True, timeout=300)
    if run.returncode != 0:
        raise RuntimeError("driver failed: " + run.stderr[-2000:])
    out = {}
    for line in run.stdout.splitlines():
        cell, kind, value = line.split("\t", 2)
        value = value.replace("\\t", "\t").replace("\\n", "\n").replace("\\\\", "\\")
        if kind == "number":
            value = float(value)
        elif kind == "boolean":
            value = value == "TRUE"
        out[cell] = [kind, value]
    return out


def run_office(book, target):
    script = os.path.join(HERE, "office_calc.py")
    subprocess.run([OFFICE_PYTHON, script, book, target, "--timeout", "240"], check=True, timeout=300)
    with open(target) as f:
        data = json.load(f)["sheets"]
    return {"%s!%s" % (sheet, ref): v for sheet, cells in data.items() for ref, v in cells.items()}


def ulps(a, b):
    def key(x):
        i = struct.unpack("<q", struct.pack("<d", x))[0]
        return i if i >= 0 else -(i & 0x7FFFFFFFFFFFFFFF)
    return abs(key(a) - key(b))


def normalise_office_text(s):
    # Calc writes exponents with three digits (1E+020), the file format's
    # programs with two.
    return re.sub(r"E([+-])0(\d\d)\b", r"E\1\2", s)


def agree(text, ours, theirs):
    if ours is None or theirs is None:
        return False
    if theirs == ["error", "Err:502"]:
        # Calc's "invalid argument": #NUM! or #VALUE! in the file format.
        return ours[0] == "error" and ours[1] in ("#NUM!", "#VALUE!")
    if ours[0] != theirs[0]:
        return False
    if ours[0] == "number":
        a, b = ours[1], theirs[1]
        if a == b:
            return True
        if generate.is_transcendental(text) and math.isfinite(a) and math.isfinite(b):
            return ulps(a, b) <= 2
        return False
    if ours[0] == "text":
        return ours[1] == normalise_office_text(theirs[1])
    return ours[1] == theirs[1]


def compare(seed, count, folder):
    path, description, formulas = generate.build(seed, count, folder)
    driver = build_driver(os.path.join(str(folder), "driver"))
    ours = run_driver(driver, description)
    theirs = run_office(path, os.path.join(str(folder), "office.json"))
    bad = []
    for cell, text in formulas.items():
        if not agree(text, ours.get(cell), theirs.get(cell)):
            bad.append((cell, text, ours.get(cell), theirs.get(cell)))
    return len(formulas), bad


def main():
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--count", type=int, default=3000)
    p.add_argument("--show", type=int, default=40)
    args = p.parse_args()
    folder = tempfile.mkdtemp(prefix="tp-calc-diff-")
    try:
        total, bad = compare(args.seed, args.count, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for cell, text, ours, theirs in bad[:args.show]:
        print("%s\t=%s\tours %r\toffice %r" % (cell, text, ours, theirs))
    print("%d formulas compared, %d disagree" % (total, len(bad)))


if __name__ == "__main__":
    main()
