#!/usr/bin/env python3
"""klov32(3)'s RESULTS table has a row for every exported function, and no
row for a name that is not exported, so that a function added without its
results fails here.

    check_results.py PAGE.scd EXPORTS.golden
"""
import re
import sys


def table_names(path):
    with open(path, encoding="utf-8") as page:
        text = page.read()
    section = text.split("\n# RESULTS\n", 1)
    if len(section) < 2:
        return None
    table = re.search(r"\n```\n(.*?)\n```", section[1], re.S)
    if table is None:
        return None
    # A row starts at the left edge with the function's name; the lines
    # that go on with its results are indented.
    rows = table.group(1).split("\n")[1:]
    return {line.split()[0] for line in rows if line and not line[0].isspace()}


def main():
    page, golden = sys.argv[1], sys.argv[2]
    names = table_names(page)
    if names is None:
        print("FAIL %s: no RESULTS table" % page)
        return 1
    with open(golden, encoding="utf-8") as f:
        exported = set(f.read().split())
    missing, extra = sorted(exported - names), sorted(names - exported)
    for name in missing:
        print("FAIL %s: RESULTS has no row for %s" % (page, name))
    for name in extra:
        print("FAIL %s: RESULTS has a row for %s, which is not exported" % (page, name))
    if not missing and not extra:
        print("ok: %d rows" % len(names))
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
