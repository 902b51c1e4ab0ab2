"""README's examples run as written: the Python ones as scripts, the shell
ones ("$ command" lines) in order in one folder holding a copy of
examples/, each printing what README shows after it ("..." stands for any
lines; a command shown without output must succeed or report findings)."""
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
pytest.importorskip("orv_testparameters")


def python_blocks(text):
    """The fenced Python blocks: (file name from a first-line '# NAME.py'
    comment, or None for a script to run), code."""
    for block in re.findall(r"```python\n(.*?)```", text, re.S):
        first = block.splitlines()[0]
        named = re.match(r"# (\w+\.py)\b", first)
        yield (named.group(1) if named else None), block


def shell_steps(text):
    """[(command, [lines shown after it])] of the indented "$ " blocks, in order."""
    steps = []
    in_block = False
    for line in text.splitlines():
        if line.startswith("    $ "):
            steps.append((line[6:], []))
            in_block = True
        elif in_block and line.startswith("    ") and line.strip():
            steps[-1][1].append(line[4:])
        else:
            in_block = False
    return steps


def matches(shown, got):
    """Whether `got` (lines) is what README shows, "..." matching any lines."""
    if not shown:
        return not got
    if shown[0] == "...":
        return any(matches(shown[1:], got[i:]) for i in range(len(got) + 1))
    return bool(got) and shown[0].rstrip() == got[0].rstrip() and matches(shown[1:], got[1:])


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    where = tmp_path_factory.mktemp("readme")
    shutil.copytree(os.path.join(ROOT, "examples"), str(where / "examples"))
    with open(README, encoding="utf-8") as handle:
        text = handle.read()
    for name, code in python_blocks(text):
        if name is not None:
            (where / name).write_text(code, encoding="utf-8")
    return where, text


def run(command, cwd):
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"],
               COLUMNS="100")
    env.pop("NO_COLOR", None)
    return subprocess.run(["bash", "-c", command + " 2>&1"], cwd=str(cwd), env=env,
                          stdout=subprocess.PIPE, universal_newlines=True, timeout=300)


def test_python_examples_run(folder):
    where, text = folder
    scripts = [code for name, code in python_blocks(text) if name is None]
    assert scripts
    for code in scripts:
        done = subprocess.run([sys.executable, "-c", code], cwd=str(where),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=300)
        assert done.returncode == 0, code + "\n" + done.stdout


def test_shell_examples_print_what_readme_shows(folder):
    where, text = folder
    steps = shell_steps(text)
    assert len(steps) > 10
    for command, shown in steps:
        if command.startswith(("pip ", "python -m pip", "python bench/")):
            continue   # set-up and benchmarks: the README's set-up commands, and the benches' own runs
        done = run(command, where)
        got = done.stdout.splitlines()
        if shown:
            assert matches(shown, got), "$ %s\n%s" % (command, done.stdout)
        else:
            assert done.returncode in (0, 1), "$ %s\n%s" % (command, done.stdout)
