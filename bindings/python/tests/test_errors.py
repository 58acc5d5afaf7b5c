"""Failures become exceptions carrying the library's message; nothing is
printed behind Python's back."""

import errno
import os
import re
import struct

import numpy as np
import pytest

import holap


@pytest.fixture(autouse=True)
def nothing_printed(capfd):
    yield
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def test_exception_classes():
    assert issubclass(holap.FileError, holap.Error) and issubclass(holap.FileError, OSError)
    assert issubclass(holap.CoordinateError, ValueError) and issubclass(holap.CoordinateError, IndexError)
    assert issubclass(holap.CoordinateError, holap.InputError) and issubclass(holap.InputError, holap.Error)


def _missing(folder):
    return folder / "missing.holap"


def _folder(folder):
    (folder / "folder.holap").mkdir()
    return folder / "folder.holap"


def _fifo(folder):
    os.mkfifo(folder / "fifo.holap")
    return folder / "fifo.holap"


def _truncated(folder):
    holap.write(folder / "whole.holap", np.arange(1, 20001, dtype=np.int32).reshape(100, 200))
    data = (folder / "whole.holap").read_bytes()
    (folder / "truncated.holap").write_bytes(data[:len(data) // 2])
    return folder / "truncated.holap"


def _text(folder):
    (folder / "notes.holap").write_text("a b c 1\nd e f 2\n" * 1000)
    return folder / "notes.holap"


def _unreadable(folder):
    if os.geteuid() == 0:
        pytest.skip("root reads a file whatever its mode")
    holap.write(folder / "locked.holap", np.ones((4, 4), np.uint8))
    os.chmod(folder / "locked.holap", 0)
    return folder / "locked.holap"


# The faults of opening a cube file, what the message says (as the holap
# tool prints it, led by the file's name unless it names the file) and the
# errno.
OPEN_FAULTS = [
    (_missing, "{path}: cannot open: No such file or directory", errno.ENOENT),
    (_folder, "{path} is not a regular file", None),
    (_fifo, "{path} is not a regular file", None),
    (_truncated, "{path} is 4[0-9]* bytes long, but its header implies at least [0-9]* bytes", None),
    (_text, r"{path} is not a holap cube file \(numDimensions [0-9]+ is outside 1 to 128\)", None),
    (_unreadable, "{path}: cannot open: Permission denied", errno.EACCES),
]


@pytest.mark.parametrize("make, message, number", OPEN_FAULTS, ids=lambda case: getattr(case, "__name__", None))
def test_open_faults_say_what_the_tool_says(tmp_path, run_tool, make, message, number):
    path = str(make(tmp_path))
    with pytest.raises(holap.FileError) as raised:
        holap.open(path)
    error = raised.value
    text = str(error)
    assert re.match(message.format(path=re.escape(path)), text), text
    assert not re.search(r"holap[A-Z]\w+:|\w+: call to", text), text
    assert error.errno == number and error.filename == path
    # The tool's first report says the same, after the file's name when it
    # does not name it whole.
    tool_says = run_tool("info", path).stderr.splitlines()[0]
    assert tool_says.startswith("holap info: ") and text in (tool_says[12:], f"{path}: {tool_says[12:]}")


def test_file_shorter_than_a_header(tmp_path):
    path = tmp_path / "short.holap"
    path.write_bytes(b"\0" * 100)
    with pytest.raises(holap.FileError, match="the file is 100 bytes, shorter than its header page"):
        holap.open(path)


@pytest.mark.parametrize("read", [
    lambda cube: cube[:],
    lambda cube: cube.sum(),
    lambda cube: cube.count(threads=2),
    lambda cube: cube.stats(by=0, threads=3),
    lambda cube: cube.cells(),
    lambda cube: cube.get(np.argwhere(np.ones(cube.shape, bool))),
], ids=["slice", "sum", "count", "stats-by", "cells", "get"])
def test_corrupt_chunk_message_comes_through(corrupt_cube, read):
    path, _ = corrupt_cube
    with holap.open(path) as cube:
        with pytest.raises(holap.FileError) as raised:
            read(cube)
    message = str(raised.value)
    assert message.startswith(path + ": ")
    assert "unreadable" in message and "encoding" in message, message


# More than 2^32 cells: a failed aggregate of such a box may be a sum past 64
# bits, so the binding looks at the box's stored chunks to tell.
HUGE_SHAPE = (1 << 17, 1 << 16)


@pytest.mark.parametrize("box", [None, ((0, 70000), slice(None))], ids=["whole", "box"])
def test_an_unreadable_chunk_of_a_huge_box_is_the_files_fault(tmp_path, box):
    path = tmp_path / "huge.holap"
    holap.write_cells(path, HUGE_SHAPE, [[5, 7], [70000, 1], [131071, 65535]], [3, 4, 5])
    with holap.open(path) as cube:
        assert cube.stats(box)["count"] == (3 if box is None else 2)
    data = bytearray(path.read_bytes())
    first_entry = struct.unpack_from("<i", data, 4096 + 4)[0]
    data[4096 + first_entry + 8] = 7  # the first chunk's encoding
    path.write_bytes(bytes(data))
    with holap.open(path) as cube, pytest.raises(holap.FileError, match="encoding") as raised:
        cube.sum(box)
    assert str(raised.value).startswith(str(path) + ": ")


def test_corrupt_chunk_counts_as_a_violation_in_info(corrupt_cube):
    path, _ = corrupt_cube
    with holap.open(path) as cube:
        assert cube.info()["summary"]["violations"] > 0


@pytest.mark.parametrize("key, message", [
    (37, "index 37 is out of range for size 37"),
    ((0, -30), "index -30 is out of range for size 29"),
    ((0, 0, 0, 0), "too many indices"),
    ((slice(0, 10, 0),), "the step of a slice cannot be 0"),
    ((..., 0, ...), "only one ellipsis"),
])
def test_bad_indices(cubes, key, message):
    path, _ = cubes[4]
    with holap.open(path) as cube, pytest.raises(holap.CoordinateError, match=message):
        cube[key]


def test_an_index_out_of_range_is_an_index_error(cubes):
    path, _ = cubes[4]
    with holap.open(path) as cube, pytest.raises(IndexError):
        cube[100, 0]


@pytest.mark.parametrize("points, message", [
    ([[0, 0, 0], [5, 29, 0]], "query 1 .*coordinate 29 of dimension 1 is outside 0 to 28"),
    ([[-1, 0, 0]], "coordinate -1 of dimension 0 is outside 0 to 36"),
    ([[1 << 40, 0, 0]], "coordinate 1099511627776 of dimension 0 is outside 0 to 36"),
    ([[0, 0]], r"an \(n, 3\) array"),
])
def test_bad_coordinates_in_get(cubes, points, message):
    path, _ = cubes[4]
    with holap.open(path) as cube, pytest.raises(holap.CoordinateError, match=message):
        cube.get(points)


@pytest.mark.parametrize("box, message", [
    ((slice(None),), "the box has 1 ranges, the cube 3 dimensions"),
    (((5, 2), slice(None), slice(None)), r"\(5, 2\) has its low end above its high end"),
    (((0, 37), slice(None), slice(None)), r"\(0, 37\) leaves the cube \(0 to 36\)"),
    (((-1, 3), slice(None), slice(None)), "leaves the cube"),
    ((slice(None), (1, 2, 3), slice(None)), r"a \(lo, hi\) pair"),
    ((slice(None), slice(None), 23), "out of range"),
    ("0:3", "a box is a tuple"),
])
def test_bad_boxes(cubes, box, message):
    path, _ = cubes[4]
    with holap.open(path) as cube:
        with pytest.raises(holap.CoordinateError, match=message):
            cube.sum(box)
        with pytest.raises(holap.CoordinateError, match=message):
            cube.cells(box)


@pytest.mark.parametrize("by, message", [(3, "no dimension 3"), ((0, -3), "given twice")])
def test_bad_by(cubes, by, message):
    path, _ = cubes[4]
    with holap.open(path) as cube, pytest.raises(holap.InputError, match=message):
        cube.sum(by=by)


def test_negative_threads(cubes):
    path, _ = cubes[4]
    with holap.open(path) as cube, pytest.raises(holap.InputError, match="threads"):
        cube.sum(threads=-1)
