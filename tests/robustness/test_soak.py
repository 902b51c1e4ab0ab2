"""A short soak (scripts/soak.py has the long one): after a warm-up, load and
save cycles and rounds of calls of every in-memory method leave resident
memory, descriptors, tracked objects and allocated blocks flat."""

import json
import os
import subprocess
import sys

import pytest

import childrun

pytestmark = pytest.mark.slow

SOAK = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "scripts", "soak.py")
MIB = 1024 * 1024


def test_short_soak_stays_flat():
    # The warm-up is long because some interpreters (3.8 to 3.10) go on
    # filling internal caches for a few hundred cycles.
    proc = subprocess.run(
        [sys.executable, SOAK, "--cycles", "300", "--rounds", "5000", "--every", "50",
         "--every-rounds", "1000", "--warmup", "300", "--json"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=childrun.child_env(), universal_newlines=True, timeout=900)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    cycles, rounds = result["cycles"], result["rounds"]
    log = proc.stdout[-1500:] + "\ncycles %r\nrounds %r" % (cycles, rounds)
    assert result["problems"] == [], log
    # Descriptors: none kept after a collection, few waiting for one.
    for phase in (cycles, rounds):
        assert phase["fds_end"] == phase["fds_start"], log
        assert phase["fds_seen_max"] <= phase["fds_start"] + 4, log
    # Objects the collector tracks (records, tables, books, workbooks,
    # lists, dicts, tuples) are counted exactly: none may be left over.
    assert cycles["objects_growth"] <= 20, log
    assert rounds["objects_growth"] <= 20, log
    # Allocated blocks also count untracked objects (texts, numbers) but
    # move by a hundred or two as the interpreter's caches fill and empty
    # (3.8 to 3.10 most): leaking one block per call of any one method
    # (5000 rounds), or three per cycle, exceeds these bounds.
    assert cycles["blocks_growth"] < 1000, log
    assert rounds["blocks_growth"] < 2000, log
    if not childrun.under_asan():
        # AddressSanitizer's quarantine holds freed memory, so resident
        # memory is only meaningful without it.
        assert cycles["rss_growth"] < 2 * MIB, log
        assert rounds["rss_growth"] < 2 * MIB, log
