"""A cube file that changes while it is open: truncated (a read of the lost
pages of the mapping would raise SIGBUS) or rewritten in place. Every read
then fails with "FILE changed while it was being read", and the process
lives. The reads run in a child interpreter, so that a crash shows as this
test failing rather than as the end of the test run."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import holap

# The cube's reads, each touching the pages that a truncation takes away.
READS = {
    "slice": "cube[:]",
    "slice-threads": "cube._read((slice(None),) * 3, 4)",
    "get": "cube.get(np.argwhere(np.ones(cube.shape, bool)))",
    "sum": "cube.sum(threads=3)",
    "stats-by": "cube.stats(by=(0, 2))",
    "cells": "cube.cells()",
    "info": "cube.info()",
}

# Truncations and rewrites, done through a descriptor of its own while the
# cube is open. The time of change is set back first, so that the rewrite at
# the same length moves it even on a coarse clock.
CHANGES = {
    "truncated to its header": "os.truncate(path, 4096)",
    "truncated to nothing": "os.truncate(path, 0)",
    "rewritten at the same length": textwrap.dedent("""\
        with open(path, "r+b") as file:
            file.seek(4096 * 3)
            file.write(bytes(4096))"""),
    # Truncated, then written whole, as cp does.
    "copied over by another version": "shutil.copyfile(path + '.second', path)",
    "copied over by another shape": "shutil.copyfile(path + '.small', path)",
}


def run_child(script):
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=environment)


@pytest.fixture
def cube_file(tmp_path):
    rng = np.random.default_rng(15)
    array = rng.integers(1, 1 << 30, (48, 40, 36), dtype=np.int32)
    array[rng.random(array.shape) < 0.5] = 0
    path = tmp_path / "changing.holap"
    holap.write(path, array, chunks=(8, 8, 8))
    assert os.path.getsize(path) > 16 * 4096
    # Another version (other values in the same cells: a file of the same
    # length), and a cube of another shape, to copy over it.
    holap.write(str(path) + ".second", np.where(array != 0, array // 2 + 1, 0), chunks=(8, 8, 8))
    assert os.path.getsize(str(path) + ".second") == os.path.getsize(path)
    holap.write(str(path) + ".small", np.full((4, 4), 7, np.int32))
    old = os.stat(path).st_mtime_ns - 10**9
    os.utime(path, ns=(old, old))
    return str(path)


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_a_read_of_a_changed_file_raises_and_the_process_lives(cube_file, read, change):
    script = "\n".join([
        "import os",
        "import shutil",
        "import numpy as np",
        "import holap",
        f"path = {cube_file!r}",
        "with holap.open(path) as cube:",
        "    cube[:]",
        textwrap.indent(change, "    "),
        "    for attempt in ('first', 'again'):",
        "        try:",
        f"            {read}",
        "        except holap.FileError as error:",
        "            assert isinstance(error, OSError) and error.filename == path, error",
        "            print(attempt, error)",
        "        else:",
        "            print(attempt, 'no error')",
        "print('alive')",
    ])
    result = run_child(script)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    message = f"{cube_file} changed while it was being read"
    assert result.stdout == f"first {message}\nagain {message}\nalive\n", result.stdout
    assert result.stderr == ""


def test_reads_racing_a_truncation_give_the_right_cells_or_the_error(cube_file):
    # The truncation lands at some moment of the reads, in the middle of
    # one of them or between two; each read before it is whole.
    script = textwrap.dedent("""\
        import os, threading, time
        import numpy as np
        import holap
        path = {path!r}
        with holap.open(path) as cube:
            expected = cube[:]
            total = cube.sum()
            timer = threading.Timer(0.05, os.truncate, (path, 4096 * 2))
            timer.start()
            reads = 0
            try:
                while True:
                    assert np.array_equal(cube[:], expected)
                    assert cube.sum(threads=2) == total
                    reads += 1
            except holap.FileError as error:
                assert str(error) == path + " changed while it was being read", error
            timer.join()
        print("alive", reads > 0)
        """).format(path=cube_file)
    result = run_child(script)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert result.stdout == "alive True\n" and result.stderr == ""


def test_openings_racing_a_truncation_succeed_or_raise(cube_file):
    # Opening reads every data page's header through the mapping.
    script = textwrap.dedent("""\
        import os, threading, time
        import holap
        path = {path!r}
        timer = threading.Timer(0.05, os.truncate, (path, 4096 * 2))
        timer.start()
        opened = refused = 0
        end = time.monotonic() + 0.3
        while time.monotonic() < end:
            try:
                holap.open(path).close()
                opened += 1
            except holap.FileError as error:
                assert error.filename == path, error
                refused += 1
        timer.join()
        print("alive", opened > 0, refused > 0)
        """).format(path=cube_file)
    result = run_child(script)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert result.stdout == "alive True True\n" and result.stderr == ""


def test_a_cube_opened_again_after_the_change_reads_the_new_file(cube_file):
    with holap.open(cube_file) as cube:
        cube.sum()
        holap.write(cube_file + ".new", np.full((4, 4), 7, np.int32))
        os.replace(cube_file + ".new", cube_file)
        # Replaced by rename: the open cube still reads the file it opened.
        assert cube.sum() > 0 and cube.shape == (48, 40, 36)
    with holap.open(cube_file) as cube:
        assert cube.sum() == 7 * 16
