"""Makes the README's figure, docs/sales_by_region.png: the units sold each
month by region in the named sales sample (data/sales_named.csv), drawn by
xarray's own .plot() from Cube.to_xarray().

    PYTHONPATH=build/release/bindings/python /usr/bin/python3 scripts/make_figures.py

The cube is built in a temporary folder with holap.from_pandas, as
`holap build data/sales_named.csv ... --on-duplicate sum` builds it; the
figure has a fixed size and resolution, so that it only changes when the
data or the drawing does."""

import pathlib
import tempfile

import matplotlib

matplotlib.use("Agg")  # no display needed

import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402

import holap  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
SALES = ROOT / "data/sales_named.csv"
FIGURE = ROOT / "docs/sales_by_region.png"


def main():
    with tempfile.TemporaryDirectory() as folder:
        cube = holap.from_pandas(pd.read_csv(SALES), dims=["region", "product", "month:month"],
                                 measures=["units:int32", "revenue:decimal(2)"], on_duplicate="sum",
                                 path=pathlib.Path(folder) / "sales_named.holap")
        with cube:
            units = cube.to_xarray()["units"].sum("product")
        figure, axes = plt.subplots(figsize=(8, 4.5), dpi=100)
        units.plot.line(x="month", hue="region", ax=axes)
        axes.set_title("units sold by region, data/sales_named.csv")
        figure.tight_layout()
        # No timestamp in the file: the same data draws the same bytes.
        figure.savefig(FIGURE, dpi=100, metadata={"Software": None})
        plt.close(figure)
    print(FIGURE.relative_to(ROOT))


if __name__ == "__main__":
    main()
