"""scripts/check_layers.py on copies of the project's sources, each changed
by one include: it passes the tree as it is and fails, naming the file, the
line and the layers, on each kind of include that runs against the layers."""

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"
CHECKED = ["src", "tools", "bindings/python/src"]


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)],
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def tree(tmp_path):
    for folder in CHECKED:
        shutil.copytree(ROOT / folder, tmp_path / folder)
    return tmp_path


def add_include(root, path, name):
    """Adds an include as the file's last line; returns that line's number."""
    file = root / path
    lines = file.read_text().splitlines()
    lines.append('#include "%s"' % name)
    file.write_text("\n".join(lines) + "\n")
    return len(lines)


def test_the_project_as_it_is_passes():
    result = run(ROOT)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert result.stderr == ("check_layers.py: every include runs down the layers "
                             "util < format < console < scan < read < write < build < api\n")


def test_includes_down_the_layers_and_of_the_own_folder_pass(tree):
    add_include(tree, "src/build/holapBuild.cpp", "util/threadTeam.h")
    add_include(tree, "src/read/holapBox.cpp", "console/holapCatalog.h")
    add_include(tree, "src/write/holapWriter.cpp", "holap/writer.h")
    add_include(tree, "tools/main.cpp", "lineReader.h")
    add_include(tree, "tools/main.cpp", "read/readApi.h")
    add_include(tree, "bindings/python/src/module.cpp", "build/buildApi.h")
    result = run(tree)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("path, name, message", [
    ("src/util/utils.h", "read/holapFastRead.h",
     "util includes read/holapFastRead.h (read), a layer above it"),
    ("src/format/chunkDecoder.h", "console/holapCatalog.h",
     "format includes console/holapCatalog.h (console), a layer above it"),
    ("src/scan/holapScan.cpp", "read/holapBox.h",
     "scan includes read/holapBox.h (read), a layer above it"),
    ("src/write/holapWriter.h", "build/holapBuild.h",
     "write includes build/holapBuild.h (build), a layer above it"),
    ("src/build/holapBuild.h", "api/nothing.h",
     "build includes \"api/nothing.h\", which names no header as src/LAYER/NAME"),
    ("src/format/holapFormat.h", "utils.h",
     "format includes \"utils.h\", which names no header as src/LAYER/NAME"),
    ("tools/main.cpp", "console/holapCatalog.h",
     "tools includes console/holapCatalog.h (console) of the library's inside; use include/holap/"),
    ("bindings/python/src/module.cpp", "write/holapWriter.h",
     "bindings includes write/holapWriter.h (write) of the library's inside; use include/holap/"),
    # Beside the internal header of its layer, no header of src/ is open to them.
    ("tools/toolSupport.h", "read/holapFastRead.h",
     "tools includes read/holapFastRead.h (read) of the library's inside; use include/holap/"),
    ("bindings/python/src/errors.cpp", "util/holapStatus.h",
     "bindings includes util/holapStatus.h (util) of the library's inside; use include/holap/"),
    ("tools/main.cpp", "api/cubeApi.cpp",
     "tools includes api/cubeApi.cpp (api) of the library's inside; use include/holap/"),
    ("tools/toolText.h", "cubeHandle.h",
     "tools includes \"cubeHandle.h\", which is neither its own nor a header of src/"),
])
def test_an_include_against_the_layers_fails_naming_file_line_and_layers(tree, path, name, message):
    line = add_include(tree, path, name)
    result = run(tree)
    assert result.returncode == 1
    problems = [text for text in result.stderr.splitlines() if not text.startswith("check_layers.py: 1 include")]
    assert problems == ["check_layers.py: %s:%d: %s" % (path, line, message)]


def test_an_allowed_edge_that_is_gone_fails(tree):
    # A copy of the script that allows an edge no file has, since the
    # project's own lists only ever shrink.
    script = tree / "scripts" / "check_layers.py"
    script.parent.mkdir()
    text = SCRIPT.read_text()
    assert "ALLOWED_UP = [" in text
    gone = '\n    ("src/format/holapGrid.h", "console/holapCatalog.h"),'
    script.write_text(text.replace("ALLOWED_UP = [", "ALLOWED_UP = [" + gone, 1))
    result = subprocess.run([sys.executable, str(script), "--root", str(tree)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert ("check_layers.py: src/format/holapGrid.h: no longer includes console/holapCatalog.h; "
            "take the edge off the allowed list in scripts/check_layers.py") in result.stderr.splitlines()


def test_an_internal_header_that_is_gone_fails(tree):
    (tree / "src/scan/scanApi.h").unlink()
    for path in ["tools/cubeScan.h", "bindings/python/src/boxRead.cpp", "bindings/python/src/module.cpp",
                 "bindings/python/src/writing.cpp"]:
        file = tree / path
        file.write_text(file.read_text().replace('#include "scan/scanApi.h"\n', '#include "scan/holapScan.h"\n'))
    result = run(tree)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert ("check_layers.py: src/scan/scanApi.h: the internal header of its layer is missing; take it off "
            "INTERNAL_HEADERS in scripts/check_layers.py") in lines
    assert any(line.startswith("check_layers.py: tools/cubeScan.h:") and "scan/holapScan.h (scan)" in line
               for line in lines)


def test_a_source_outside_the_layers_fails(tree):
    (tree / "src/misc").mkdir()
    (tree / "src/misc/loose.h").write_text("#pragma once\n")
    result = run(tree)
    assert result.returncode == 1
    assert "check_layers.py: src/misc/loose.h: a source of src/ outside the layers" in result.stderr


@pytest.mark.parametrize("args, status", [(["--bogus"], 2), (["--root", "/nonexistent-holap-tree"], 2)])
def test_bad_usage_is_status_2(args, status):
    result = subprocess.run([sys.executable, str(SCRIPT)] + args, capture_output=True, text=True, timeout=60)
    assert result.returncode == status
    assert result.stderr.startswith("check_layers.py: ")


def test_help_shows_the_usage():
    result = subprocess.run([sys.executable, str(SCRIPT), "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert "python3 scripts/check_layers.py [--root DIR]" in result.stdout
