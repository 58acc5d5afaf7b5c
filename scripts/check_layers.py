#!/usr/bin/env python3
"""Checks that the layers of the code run one way.

    python3 scripts/check_layers.py [--root DIR]

Reads every `#include "..."` of src/, tools/ and bindings/python/src/ and
maps the file and the header it names to their layers by folder. A layer may
include its own headers, those of the layers beneath it and the public
headers (include/holap/); an include that runs up a layer fails, unless it
is one of the edges that run up today (ALLOWED_UP below). tools/ and the
Python bindings stand on the public headers and their own folder's, and
reach the library's inside only through one named internal header per
layer (INTERNAL_HEADERS). An allowed edge that no longer exists fails too,
so that the list only ever shrinks, and so does a named header that is gone.

Exit status: 0 when every include runs down, 1 on an include that runs up or
an allowed edge that is gone, 2 on bad usage.
"""

import os
import re
import sys

# The layers of src/, from the bottom up: each may include only the layers
# before it. The console's modules (catalog, value query, row loader) come
# beneath the check's scan and the mapped read path, which open files through
# the catalog.
LAYERS = ["util", "format", "console", "scan", "read", "write", "build", "api"]

# The programs on top of the library: each includes its own folder's headers
# and the public headers; the headers of src/ only through INTERNAL_HEADERS.
PROGRAMS = {"tools": "tools", "bindings/python/src": "bindings"}

# Includes of src/ that run up a layer today, file -> included header.
ALLOWED_UP = [
]

# The one header per layer through which tools/ and the bindings reach what
# stays inside the library, beyond the public headers: each re-exports what
# they use of its layer and says that it is internal. No other header of
# src/ may be included by them.
INTERNAL_HEADERS = [
    "util/utilApi.h",
    "format/formatApi.h",
    "scan/scanApi.h",
    "read/readApi.h",
    "write/writeApi.h",
    "build/buildApi.h",
]

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
NAME = "check_layers.py"


def sources(root, top):
    """The source files under root/top, as paths relative to root."""
    found = []
    for folder, subfolders, files in os.walk(os.path.join(root, top)):
        subfolders.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return found


def layer_of_source(path):
    """The layer of a file of src/, or None for a file outside the layers."""
    parts = path.split("/")
    if len(parts) >= 3 and parts[0] == "src" and parts[1] in LAYERS:
        return parts[1]
    return None


def check(root):
    problems = []
    seen = set()
    allowed_up = set(ALLOWED_UP)
    internal = set(INTERNAL_HEADERS)

    def target_layer(name):
        first = name.split("/")[0]
        if first in LAYERS and os.path.isfile(os.path.join(root, "src", name)):
            return first
        return None

    for path in sources(root, "src"):
        layer = layer_of_source(path)
        if layer is None:
            problems.append("%s: a source of src/ outside the layers %s" % (path, ", ".join(LAYERS)))
            continue
        for number, name in includes(root, path):
            if name.startswith("holap/"):
                continue
            target = target_layer(name)
            if target is None:
                problems.append("%s:%d: %s includes \"%s\", which names no header as src/LAYER/NAME"
                                % (path, number, layer, name))
                continue
            if LAYERS.index(target) <= LAYERS.index(layer):
                continue
            seen.add((path, name))
            if (path, name) not in allowed_up:
                problems.append("%s:%d: %s includes %s (%s), a layer above it" % (path, number, layer, name, target))

    for top, program in PROGRAMS.items():
        for path in sources(root, top):
            folder = os.path.dirname(path)
            for number, name in includes(root, path):
                if name.startswith("holap/") or os.path.isfile(os.path.join(root, folder, name)):
                    continue
                target = target_layer(name)
                if target is None:
                    problems.append("%s:%d: %s includes \"%s\", which is neither its own nor a header of src/"
                                    % (path, number, program, name))
                    continue
                if name not in internal:
                    problems.append("%s:%d: %s includes %s (%s) of the library's inside; use include/holap/"
                                    % (path, number, program, name, target))

    for name in INTERNAL_HEADERS:
        if not os.path.isfile(os.path.join(root, "src", name)):
            problems.append("src/%s: the internal header of its layer is missing; take it off INTERNAL_HEADERS in "
                            "scripts/check_layers.py" % name)
    for path, name in ALLOWED_UP:
        if (path, name) not in seen:
            problems.append("%s: no longer includes %s; take the edge off the allowed list in "
                            "scripts/check_layers.py" % (path, name))
    return problems


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, start=1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    args = argv[1:]
    while args:
        arg = args.pop(0)
        if arg in ("-h", "--help"):
            sys.stdout.write(__doc__.lstrip())
            return 0
        if arg == "--root" and args:
            root = args.pop(0)
        elif arg.startswith("--root="):
            root = arg[len("--root="):]
        else:
            sys.stderr.write("%s: unknown argument '%s' (try --help)\n" % (NAME, arg))
            return 2
    if not os.path.isdir(os.path.join(root, "src")):
        sys.stderr.write("%s: %s: no src/ folder here\n" % (NAME, root))
        return 2
    problems = check(root)
    for problem in problems:
        sys.stderr.write("%s: %s\n" % (NAME, problem))
    if problems:
        sys.stderr.write("%s: %d include(s) against the layers %s\n" % (NAME, len(problems), " < ".join(LAYERS)))
        return 1
    sys.stderr.write("%s: every include runs down the layers %s\n" % (NAME, " < ".join(LAYERS)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
