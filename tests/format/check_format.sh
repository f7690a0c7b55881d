#!/usr/bin/env bash
# scripts/format on files outside the tree: --check lists a file whose layout
# differs from the house style and exits 1, leaves it unchanged, and exits 0
# once scripts/format has rewritten it.
# Usage: check_format.sh FORMAT_SCRIPT
set -euo pipefail
format=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Two-space indent, a brace on its own line and `int* p`: all against the style.
printf 'int f(int* p)\n{\n  return *p;\n}\n' >"$work/bad.cpp"
# Already in the house style.
printf 'int g(int *p) { return *p; }\n\nint h(int x) {\n    if (x > 0) return x;\n    return -x;\n}\n' >"$work/good.cpp"
cp "$work/bad.cpp" "$work/bad.orig"

set +e
listed=$("$format" --check "$work/bad.cpp" "$work/good.cpp")
rc=$?
set -e
[ "$rc" = 1 ] || fail "--check exited $rc on a misformatted file, not 1"
[ "$listed" = "$work/bad.cpp" ] || fail "--check listed [$listed], not only the misformatted file"
cmp -s "$work/bad.cpp" "$work/bad.orig" || fail "--check changed the file"

"$format" --check "$work/good.cpp" >/dev/null || fail "--check refused a file in the house style"

"$format" "$work/bad.cpp"
[ "$(cat "$work/bad.cpp")" = "int f(int *p) { return *p; }" ] || fail "formatting gave: $(cat "$work/bad.cpp")"
"$format" --check "$work/bad.cpp" >/dev/null || fail "--check refused the file it had just formatted"
# A file that is not C or C++, given by name, is left alone by both.
printf 'import os\n\n\ndef f(x):\n    return {"a": x}\n' >"$work/module.py"
cp "$work/module.py" "$work/module.orig"
"$format" "$work/module.py" 2>/dev/null
cmp -s "$work/module.py" "$work/module.orig" || fail "a Python file was rewritten: $(cat "$work/module.py")"
"$format" --check "$work/module.py" 2>/dev/null || fail "--check refused a file it does not format"
echo "ok: scripts/format --check and scripts/format"
