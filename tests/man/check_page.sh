#!/usr/bin/env bash
# One reference page: man renders it without a warning, lexgrog finds its
# NAME line, and it has a subsection (.SS) for each name given, so that a
# function or a subcommand added without its documentation fails here.
#
#   check_page.sh PAGE NAME...
#   check_page.sh PAGE --subcommands-of KLOV   (the names are the
#                                               subcommands `KLOV --help` lists)
set -euo pipefail
page=$1
shift
fail() { echo "FAIL ($(basename "$page")): $*" >&2; exit 1; }

if [ "${1:-}" = --subcommands-of ]; then
  help=$("$2" --help) || fail "$2 --help failed"
  mapfile -t names < <(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help")
  [ ${#names[@]} -gt 0 ] || fail "no subcommands found in: $help"
else
  names=("$@")
fi

# The warnings of groff and man, as lintian asks for them.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
  fail "man could not render the page: $warnings"
[ -z "$warnings" ] || fail "man warns: $warnings"

whatis=$(lexgrog "$page") || fail "lexgrog finds no NAME line: $whatis"
[[ "$whatis" == *' - '* ]] || fail "lexgrog gives no description: $whatis"

missing=()
for name in "${names[@]}"; do
  grep -qxE "\.SS \"?$name\"?" "$page" || missing+=("$name")
done
[ ${#missing[@]} -eq 0 ] || fail "no subsection for: ${missing[*]}"
echo "ok: $whatis; ${#names[@]} subsections"
