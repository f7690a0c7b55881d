#!/usr/bin/env python3
r"""The code blocks of scdoc pages keep their backslashes.

scdoc reads a backslash as an escape inside a code block too: "\\n" in the
source shows as \n on the page, a lone "\n" as n, so that a C example
printing "%s\n" would show "%sn". Every backslash in a code block must be
doubled.

    check_code_blocks.py PAGE.scd...
"""
import sys


def lone_backslashes(path):
    found = []
    inside = False
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            if line.startswith("```"):
                inside = not inside
                continue
            if inside and "\\" in line.replace("\\\\", ""):
                found.append("%s:%d: a lone backslash: %s" % (path, number, line.rstrip()))
    return found


def main():
    found = [problem for path in sys.argv[1:] for problem in lone_backslashes(path)]
    for problem in found:
        print("FAIL " + problem)
    if not found:
        print("ok: %d pages" % (len(sys.argv) - 1))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
