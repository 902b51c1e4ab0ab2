"""Seeded fuzzing of damaged workbooks: each case is a valid workbook with
damage applied, loaded in a worker process; a crash or a hang prints its seed.

    python scripts/fuzz.py --cases N --seed S
    python scripts/fuzz.py --replay SEED

The campaign itself lives with the test support (tests/support/fuzzing.py),
which the test suite runs too.
"""
import os
import sys

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "support")
sys.path.insert(0, os.path.normpath(SUPPORT))

import fuzzing  # noqa: E402

if __name__ == "__main__":
    fuzzing.main()
