#!/usr/bin/env python3
"""Writes a sales CSV with labelled dimensions and two measures.

    python3 scripts/make_sales.py N OUT.csv

Columns: region (8 labels), product (500 labels "SKU-001" .. "SKU-500"),
month (2020-01 .. 2024-12, as YYYY-MM), units (an integer) and revenue (a
decimal with 2 places). N rows, the same for the same N (the seed is
fixed). A (region, product, month) repeats now and then, so that a build
must say what repeated cells become (--on-duplicate sum adds them):

    holap build OUT.csv sales.holap --header --delimiter , \\
        --dims region,product,month:month \\
        --measures units:int32,revenue:decimal(2) --on-duplicate sum

OUT.csv may be - for standard output.
"""

import random
import sys

REGIONS = ["North", "South", "East", "West", "Central", "North-East", "South-West", "Islands"]
PRODUCTS = ["SKU-%03d" % n for n in range(1, 501)]
MONTHS = ["%04d-%02d" % (year, month) for year in range(2020, 2025) for month in range(1, 13)]
SEED = 21
REPEAT_EVERY = 10  # about one row in this many gives a cell that an earlier row gave


def rows(count):
    """The rows, each (region, product, month, units, revenue in cents)."""
    generator = random.Random(SEED)
    given = []
    for _ in range(count):
        if given and generator.randrange(REPEAT_EVERY) == 0:
            region, product, month = given[generator.randrange(len(given))]
        else:
            # Regions and products of uneven weight, as sales are.
            region = REGIONS[min(int(generator.expovariate(0.4)), len(REGIONS) - 1)]
            product = PRODUCTS[int(generator.triangular(0, len(PRODUCTS), 0))]
            month = MONTHS[generator.randrange(len(MONTHS))]
            if len(given) < 100000:
                given.append((region, product, month))
        units = generator.randint(1, 40)
        price = generator.randint(199, 49999)  # cents per unit
        yield region, product, month, units, units * price


def main(argv):
    if len(argv) != 3 or argv[1] in ("-h", "--help"):
        sys.stderr.write(__doc__)
        return 0 if len(argv) == 2 and argv[1] in ("-h", "--help") else 2
    try:
        count = int(argv[1])
        if count < 0:
            raise ValueError
    except ValueError:
        sys.stderr.write("make_sales.py: N must be a count of rows, such as 1000000\n")
        return 2
    out = sys.stdout if argv[2] == "-" else open(argv[2], "w", encoding="ascii", newline="\n")
    try:
        out.write("region,product,month,units,revenue\n")
        for region, product, month, units, cents in rows(count):
            out.write("%s,%s,%s,%d,%d.%02d\n" % (region, product, month, units, cents // 100, cents % 100))
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
