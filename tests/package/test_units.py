"""The C++ unit tests of the workbook-package room, built and run.

The room (testparameters/package) needs no interpreter: it is compiled here
with the tests in tests/cpp into one program, against the system's zlib and
expat where the module uses CPython's, and run.
"""
import glob
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CXX = os.environ.get("CXX", "g++")


def sources():
    found = glob.glob(os.path.join(ROOT, "testparameters", "package", "**", "*.cpp"), recursive=True)
    found += glob.glob(os.path.join(ROOT, "tests", "cpp", "*.cpp"))
    return sorted(found)


@pytest.fixture(scope="module")
def unit_program(tmp_path_factory):
    if shutil.which(CXX) is None:
        pytest.skip("no C++ compiler (%s)" % CXX)
    program = str(tmp_path_factory.mktemp("units") / "units")
    command = [CXX, "-std=c++17", "-O1", "-g", "-Wall", "-Wextra", "-Werror",
               "-I", os.path.join(ROOT, "testparameters"), "-I", os.path.join(ROOT, "tests", "cpp"),
               "-o", program] + sources() + ["-lz", "-lexpat"]
    built = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True)
    if built.returncode != 0 and sys.platform.startswith("linux"):
        pytest.fail("the unit tests do not build:\n" + built.stdout[-20000:])
    elif built.returncode != 0:
        pytest.skip("the unit tests need g++ with zlib and expat: " + built.stdout[-2000:])
    return program


def test_package_units(unit_program):
    run = subprocess.run([unit_program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, cwd=ROOT)
    assert run.returncode == 0, run.stdout[-20000:]
