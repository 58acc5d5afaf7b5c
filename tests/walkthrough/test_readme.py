"""The README's first walk-through, run as a newcomer runs it: from the
repository's root after `bash scripts/run.sh`, command by command, with the
output compared line for line.

The repository's root is laid out afresh in a temporary folder (the build's
tool and Python package, the shipped data, the sample cube made by run.sh's
own build command), so the test never writes into the checkout."""

import doctest
import os
import pathlib
import re
import shlex
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
TOOL = pathlib.Path(os.environ.get("HOLAP_TOOL", ROOT / "build/release/tools/holap")).resolve()
BUILD = TOOL.parent.parent


def code_blocks(language):
    """The README's fenced blocks of one language, in order."""
    return re.findall(rf"^```{language}\n(.*?)^```$", README.read_text(), re.S | re.M)


def console_steps(block):
    """(command, expected output) pairs of a console block: a command line
    begins with "$ ", a line ending in a backslash goes on on the next."""
    steps = []
    lines = block.splitlines()
    i = 0
    while i < len(lines):
        assert lines[i].startswith("$ "), f"not a command: {lines[i]!r}"
        command = lines[i][2:]
        while command.endswith("\\"):
            i += 1
            command = command[:-1] + lines[i]
        i += 1
        output = []
        while i < len(lines) and not lines[i].startswith("$ "):
            output.append(lines[i])
            i += 1
        steps.append((command, output))
    return steps


def run_sh_build_commands():
    """The commands by which scripts/run.sh makes the sample cube."""
    script = (ROOT / "scripts/run.sh").read_text().replace("\\\n", " ")
    commands = [line.strip() for line in script.splitlines() if "tools/holap build" in line]
    assert commands, "scripts/run.sh builds no cube"
    return commands


@pytest.fixture
def root(tmp_path):
    """A repository root as run.sh leaves it: the build, the data and the
    sample cube."""
    (tmp_path / "build").mkdir()
    (tmp_path / "build/release").symlink_to(BUILD, target_is_directory=True)
    (tmp_path / "data").symlink_to(ROOT / "data", target_is_directory=True)
    (tmp_path / "sample").mkdir()
    for command in run_sh_build_commands():
        subprocess.run(shlex.split(command), cwd=tmp_path, check=True, capture_output=True)
    return tmp_path


def run_console_steps(root, steps):
    """Runs the steps in one shell, as typed one after another, and gives
    each step's output (standard output and error, as a terminal shows both)
    and exit status."""
    marker = "@@walkthrough-step-done@@"
    script = "".join(f"{command}\necho {marker} $?\n" for command, _ in steps)
    result = subprocess.run(["bash", "--norc", "--noprofile"], input=script, cwd=root, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    outputs = []
    current = []
    for line in result.stdout.splitlines():
        if line.startswith(marker):
            outputs.append((current, int(line.split()[1])))
            current = []
        else:
            current.append(line)
    return outputs


# Lines whose figures are the machine's, not the cube's: only their words
# must agree.
MACHINE_FIGURES = re.compile(r"^(peak memory|time): ")


def comparable(lines):
    return [MACHINE_FIGURES.match(line).group(0) if MACHINE_FIGURES.match(line) else line.rstrip()
            for line in lines]


def test_readme_has_a_walk_through():
    assert code_blocks("console"), "the README shows no console session"
    assert code_blocks("pycon"), "the README shows no Python session"


def test_console_blocks_run_as_written(root):
    # One shell for every block, as one terminal: what a block exports holds
    # for the blocks after it.
    steps = [step for block in code_blocks("console") for step in console_steps(block)]
    outputs = run_console_steps(root, steps)
    assert len(outputs) == len(steps)
    for (command, expected), (output, status) in zip(steps, outputs):
        assert status == 0, f"{command}: exit status {status}\n" + "\n".join(output)
        assert comparable(output) == comparable(expected), command


def test_python_blocks_run_as_written(root, monkeypatch):
    # One interpreter for every block, as one session.
    monkeypatch.chdir(root)
    names = {}
    for number, text in enumerate(code_blocks("pycon")):
        test = doctest.DocTestParser().get_doctest(text, names, f"README pycon block {number}", str(README), 0)
        runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
        failures = []
        runner.run(test, out=failures.append, clear_globs=False)
        assert runner.failures == 0, "".join(failures)
        names = test.globs
