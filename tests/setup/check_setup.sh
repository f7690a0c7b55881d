#!/usr/bin/env bash
# Runs scripts/setup against fake dpkg-query, dpkg, apt-get and id programs
# put first on PATH, so that its decisions are tested without installing or
# removing anything. Usage: check_setup.sh SETUP_SCRIPT CASE
#
# The fakes: dpkg-query reports the packages of $FAKE_INSTALLED
# ("name:arch" or "name:arch:status", status "ii" when left out) and no
# others; dpkg prints amd64 as the native and $FAKE_FOREIGN as the foreign
# architectures; id -u prints $FAKE_UID; every call that would change the
# machine (dpkg --add-architecture, apt-get) is appended to $FAKE_LOG.
set -euo pipefail

setup=$1
case_name=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
shift 2  # -W -f=FORMAT
status=0
for name in "$@"; do
  found=0
  for entry in $FAKE_INSTALLED; do
    IFS=: read -r n a s <<<"$entry"
    if [ "$n" = "$name" ]; then
      printf '%-3s %s %s\n' "${s:-ii}" "$n" "$a"
      found=1
    fi
  done
  if [ $found = 0 ]; then
    echo "dpkg-query: no packages found matching $name" >&2
    status=1
  fi
done
exit $status
FAKE
cat >"$work/bin/dpkg" <<'FAKE'
#!/usr/bin/env bash
case "$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) for a in $FAKE_FOREIGN; do echo "$a"; done ;;
  *) echo "dpkg $*" >>"$FAKE_LOG" ;;
esac
FAKE
cat >"$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_LOG"
FAKE
cat >"$work/bin/id" <<'FAKE'
#!/usr/bin/env bash
echo "$FAKE_UID"
FAKE
chmod +x "$work/bin/"*

# Every package of the full set, installed for amd64 (foreign ones for their
# own architecture), leaving out the names given.
all_but() {
  local entries=() p skip
  while read -r p; do
    for skip in "$@"; do [ "$p" = "$skip" ] && continue 2; done
    if [ "${p%%:*}" = "$p" ]; then entries+=("$p:amd64"); else entries+=("$p"); fi
  done < <("$setup" --list)
  echo "${entries[*]}"
}

fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }

# run [ARGS...]: runs setup with the fakes; sets rc, out, err and log.
run() {
  : >"$work/log"
  set +e
  PATH="$work/bin:$PATH" FAKE_LOG="$work/log" "$setup" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  log=$(cat "$work/log")
}

expect_rc() { [ "$rc" = "$1" ] || fail "exit code $rc, expected $1; stdout: $out; stderr: $err"; }
expect_log() { [ "$log" = "$1" ] || fail "the machine was changed by: [$log], expected: [$1]"; }
expect_lines() {
  [ "$(printf '%s' "$1" | grep -c '')" = "$2" ] || fail "expected $2 line(s), got: [$1]"
}

export FAKE_FOREIGN="" FAKE_UID=1000
install_line="apt-get install -y --no-install-recommends"

case "$case_name" in
  ready_machine_prints_one_line)
    FAKE_INSTALLED=$(all_but) FAKE_UID=1000 run
    expect_rc 0; expect_log ""; expect_lines "$out" 1; [ -z "$err" ] || fail "stderr: $err"
    ;;
  root_installs_only_the_missing_packages)
    FAKE_INSTALLED=$(all_but libcli11-dev wine32:i386) FAKE_UID=0 run
    expect_rc 0
    expect_log "dpkg --add-architecture i386
apt-get update
$install_line libcli11-dev wine32:i386"
    ;;
  known_foreign_architecture_is_not_added_again)
    FAKE_INSTALLED=$(all_but wine32:i386) FAKE_FOREIGN=i386 FAKE_UID=0 run
    expect_rc 0
    expect_log "apt-get update
$install_line wine32:i386"
    ;;
  package_of_another_architecture_does_not_count)
    # wine32 installed for amd64 is not wine32:i386.
    FAKE_INSTALLED="$(all_but wine32:i386) wine32:amd64" FAKE_FOREIGN=i386 FAKE_UID=0 run
    expect_rc 0
    expect_log "apt-get update
$install_line wine32:i386"
    ;;
  removed_package_with_config_left_is_missing)
    FAKE_INSTALLED="$(all_but cmake) cmake:amd64:rc" FAKE_UID=0 run
    expect_rc 0
    expect_log "apt-get update
$install_line cmake"
    ;;
  not_root_names_the_command_and_exits_1)
    FAKE_INSTALLED=$(all_but libcli11-dev wine32:i386) FAKE_UID=1000 run
    expect_rc 1; expect_log ""; [ -z "$out" ] || fail "stdout: $out"; expect_lines "$err" 1
    [[ "$err" == *"sudo dpkg --add-architecture i386 && sudo apt-get update && sudo $install_line libcli11-dev wine32:i386" ]] ||
      fail "the line does not end with the command to run: $err"
    ;;
  demo_set_leaves_test_packages_alone)
    FAKE_INSTALLED=$(all_but wine32:i386 wine64 g++-mingw-w64-i686 libgtest-dev) FAKE_UID=0 run --demo
    expect_rc 0; expect_log ""; expect_lines "$out" 1
    FAKE_INSTALLED=$(all_but libcli11-dev) FAKE_UID=0 run --demo
    expect_rc 0
    expect_log "apt-get update
$install_line libcli11-dev"
    ;;
  dry_run_changes_nothing)
    FAKE_INSTALLED=$(all_but cmake) FAKE_UID=0 run --dry-run
    expect_rc 0; expect_log ""
    [[ "$out" == *"$install_line cmake"* ]] || fail "the dry run does not say what it would run: $out"
    ;;
  unknown_argument_exits_2)
    FAKE_INSTALLED=$(all_but) run --frobnicate
    expect_rc 2; expect_log ""
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
echo "ok: $case_name"
