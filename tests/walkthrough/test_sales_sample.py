"""The named sales sample: data/sales_named.csv is what scripts/make_sales.py
writes for 2,000 rows, its columns are what the generator promises, and the
tool builds it by name as the walk-through does."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = pathlib.Path(os.environ.get("HOLAP_TOOL", ROOT / "build/release/tools/holap")).resolve()
SAMPLE = ROOT / "data/sales_named.csv"


def generate(count):
    return subprocess.run(
        [sys.executable, str(ROOT / "scripts/make_sales.py"), str(count), "-"],
        check=True, capture_output=True, text=True).stdout


def test_the_sample_is_the_generators_output():
    assert SAMPLE.read_text() == generate(2000)


def test_the_columns_are_as_promised():
    lines = generate(20000).splitlines()
    assert lines[0] == "region,product,month,units,revenue"
    rows = [line.split(",") for line in lines[1:]]
    assert len(rows) == 20000
    assert len({row[0] for row in rows}) == 8
    assert all(re.fullmatch(r"SKU-\d{3}", row[1]) and 1 <= int(row[1][4:]) <= 500 for row in rows)
    assert all(re.fullmatch(r"20(2[0-4])-(0[1-9]|1[0-2])", row[2]) for row in rows)
    assert all(re.fullmatch(r"\d+", row[3]) and re.fullmatch(r"\d+\.\d\d", row[4]) for row in rows)
    cells = [tuple(row[:3]) for row in rows]
    assert len(set(cells)) < len(cells) * 0.95  # repeats, for --on-duplicate sum to add


def test_the_tool_builds_the_sample_by_name(tmp_path):
    result = subprocess.run(
        [str(TOOL), "build", str(SAMPLE), str(tmp_path / "sales.holap"), "--header", "--delimiter", ",",
         "--dims", "region,product,month:month", "--measures", "units:int32,revenue:decimal(2)",
         "--on-duplicate", "sum"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[1] == "measures: units (int32), revenue (decimal(2))"
    assert lines[2].startswith("labels: region 8, product ")
    assert "rows read: 2000" in lines
