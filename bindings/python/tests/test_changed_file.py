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


# Where faulthandler takes SIGBUS: before the cube is opened, or after the
# guard was installed by the first read, over it.
FAULTHANDLER = {
    "enabled before the open": ("faulthandler.enable()", ""),
    "enabled after the first read": ("", "faulthandler.enable()"),
}


@pytest.mark.parametrize("before, after", FAULTHANDLER.values(), ids=FAULTHANDLER.keys())
def test_faulthandler_takes_no_lost_page_from_the_guard(cube_file, before, after):
    script = textwrap.dedent("""\
        import faulthandler, os
        import holap
        path = {path!r}
        {before}
        with holap.open(path) as cube:
            cube.sum()
            {after}
            os.truncate(path, 4096)
            for attempt in ("first", "again"):
                try:
                    cube[:]
                except holap.FileError as error:
                    print(attempt, error)
        print("alive", faulthandler.is_enabled())
        """).format(path=cube_file, before=before, after=after)
    result = run_child(script)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    message = f"{cube_file} changed while it was being read"
    assert result.stdout == f"first {message}\nagain {message}\nalive True\n", result.stdout
    assert result.stderr == ""


@pytest.mark.parametrize("disabled", [False, True], ids=["enabled", "enabled then disabled"])
def test_a_real_bus_error_still_reaches_faulthandler(tmp_path, disabled):
    # A lost page of a mapping that is no cube's is not the guard's: the
    # process dies of it, with faulthandler's traceback while it is enabled
    # (disabled, its handler returns at once: the process dies all the same).
    data = tmp_path / "data"
    data.write_bytes(bytes(3 * 4096))
    script = textwrap.dedent("""\
        import faulthandler, mmap, os
        import numpy as np
        import holap
        holap.write({cube!r}, np.ones((4, 4), np.int32))
        with holap.open({cube!r}) as cube:
            cube.sum()
            faulthandler.enable()
            cube.sum()  # the guard put back over faulthandler
            if {disabled}:
                faulthandler.disable()
            with open({data!r}, "rb") as file:
                mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
                os.truncate({data!r}, 0)
                cube.sum()
                print("read", mapped[3 * 4096 - 1])
        print("alive")
        """).format(cube=str(tmp_path / "small.holap"), data=str(data), disabled=disabled)
    result = run_child(script)
    assert result.returncode == -7, (result.returncode, result.stdout, result.stderr)  # SIGBUS
    assert ("Fatal Python error: Bus error" in result.stderr) != disabled, result.stderr
    assert "alive" not in result.stdout


def test_a_cut_cube_fails_its_own_reads_and_no_other_cubes(cube_file, tmp_path):
    # Threads read another cube all the while that this one is cut short
    # and read: their answers stay right, during and after.
    other = str(tmp_path / "other.holap")
    holap.write(other, np.arange(1, 48 * 40 * 36 + 1, dtype=np.int32).reshape(48, 40, 36), chunks=(8, 8, 8))
    script = textwrap.dedent("""\
        import os, threading
        import numpy as np
        import holap
        cut_path, kept_path = {cut!r}, {kept!r}
        with holap.open(cut_path) as cut, holap.open(kept_path) as kept:
            expected, total = kept[:], kept.sum()
            cut.sum()
            stop = threading.Event()
            counts = [0] * 4
            wrong = []
            def read(i):
                while not stop.is_set():
                    if not (np.array_equal(kept[:], expected) and kept.sum(threads=2) == total):
                        wrong.append(i)
                    counts[i] += 1
            threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
            for thread in threads:
                thread.start()
            while min(counts) < 2:
                pass
            os.truncate(cut_path, 4096)
            errors = []
            for attempt in range(20):
                try:
                    cut.sum(threads=2)
                except holap.FileError as error:
                    errors.append(str(error))
            seen = list(counts)
            while min(c - s for c, s in zip(counts, seen)) < 2:
                pass
            stop.set()
            for thread in threads:
                thread.join()
            print(len(errors), set(errors) == {{cut_path + " changed while it was being read"}})
            print("kept right", not wrong, np.array_equal(kept[:], expected), kept.sum() == total)
        """).format(cut=cube_file, kept=other)
    result = run_child(script)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    assert result.stdout == "20 True\nkept right True True True\n", result.stdout
