#!/usr/bin/env bash
# The release packages as a user gets them: builds them with scripts/package
# (which fails on any lintian error), checks each package's name, version,
# dependencies and files, unpacks the Debian packages into a temporary root
# with dpkg -x, builds the README's C example there with pkg-config and the
# consumer project with find_package, runs both and the klov tool without
# LD_LIBRARY_PATH, and links a C program against each Windows zip's headers
# and import libraries with the cross compiler; imports python3-klov32 from
# the unpacked root and looks into the wheel.
#
#   tests/package/check_packages.sh [--no-build] [--deb]
#     --no-build  check the packages already built
#     --deb       the Debian packages only, not the Windows zips
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

build=1
package_args=()
for arg in "$@"; do
  case $arg in
    --no-build) build=0 ;;
    --deb) package_args=(--deb) ;;
    *) echo "usage: tests/package/check_packages.sh [--no-build] [--deb]" >&2; exit 2 ;;
  esac
done
if [ "$build" = 1 ]; then
  scripts/package "${package_args[@]}"
fi

out=build/package/out
version=$(sed -n 's/^project(klov32 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH

deb() { echo "$out/${1}_$version-1_$arch.deb"; }

# ---- the three Debian packages -----------------------------------------------

# files PACKAGE: the package's files and links, one path a line, without its
# /usr/share/doc directory.
files() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | grep -v '^usr/share/doc/' | sort; }

expect_files() {
  local package=$1 expected got
  shift
  expected=$(printf '%s\n' "$@" | sort)
  got=$(files "$package")
  if [ "$got" = "$expected" ]; then
    ok "$package holds exactly its files"
  else
    fail "$package holds other files than expected:"
    diff <(echo "$expected") <(echo "$got") >&2 || true
  fi
}

for package in libklov32-1 libklov32-dev klov; do
  [ -f "$(deb "$package")" ] || { fail "$(deb "$package") was not built"; exit 1; }
  for doc in copyright changelog.Debian.gz; do
    grep -q "usr/share/doc/$package/$doc\$" <<<"$(dpkg-deb -c "$(deb "$package")")" || fail "$package has no $doc"
  done
done

# The licence: MIT (Debian's name for its text is Expat) in machine-readable
# form, with the whole text, and a maintainer whose address says it is a
# placeholder.
copyright=$(dpkg-deb --fsys-tarfile "$(deb klov)" | tar -xO ./usr/share/doc/klov/copyright)
if grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' <<<"$copyright" &&
   [ "$(grep -c '^License: Expat$' <<<"$copyright")" = 2 ] &&
   grep -q '^ THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND' <<<"$copyright" &&
   [ "$(dpkg-deb -f "$(deb klov)" Maintainer)" = "klov32 maintainers <placeholder-address-not-read@klov32.invalid>" ]; then
  ok "the packages carry the MIT licence in DEP-5 form"
else
  fail "klov's copyright file or maintainer: $(dpkg-deb -f "$(deb klov)" Maintainer) $copyright"
fi

lib=usr/lib/$triplet
expect_files libklov32-1 \
  "$lib/libklov32.so.1" "$lib/libklov32.so.$version" "$lib/libtty32.so.1" "$lib/libtty32.so.$version"
expect_files libklov32-dev \
  usr/include/klov32.h usr/include/tty32.h "$lib/libklov32.so" "$lib/libtty32.so" \
  "$lib/pkgconfig/klov32.pc" "$lib/pkgconfig/tty32.pc" \
  "$lib/cmake/klov32/klov32Config.cmake" "$lib/cmake/klov32/klov32ConfigVersion.cmake" \
  "$lib/cmake/klov32/klov32Targets.cmake" "$lib/cmake/klov32/klov32Targets-release.cmake" \
  usr/share/man/man3/klov32.3.gz usr/share/man/man3/tty32.3.gz
expect_files klov usr/bin/klov usr/share/man/man1/klov.1.gz "$lib/wireshark/plugins/klov.lua"
# The gateway where it was built (its libraries found).
if [ -f "$(deb klov-gateway)" ]; then
  expect_files klov-gateway usr/bin/klov-gateway usr/share/man/man1/klov-gateway.1.gz \
    "lib/systemd/system/klov-gateway@.service"
  grep -q "usr/share/doc/klov-gateway/examples/plant.yaml\$" <<<"$(dpkg-deb -c "$(deb klov-gateway)")" ||
    fail "klov-gateway has no example configuration"
  grep -qx "ExecStart=/usr/bin/klov-gateway --config /etc/klov/%i.yaml" \
    <<<"$(dpkg-deb --fsys-tarfile "$(deb klov-gateway)" | tar -xO ./lib/systemd/system/klov-gateway@.service)" ||
    fail "klov-gateway@.service does not run /usr/bin/klov-gateway on /etc/klov/NAME.yaml"
  for need in "libmosquitto1 (>= " "libyaml-cpp0.7 (>= " "libmicrohttpd12 (>= " "libklov32-1 (>= $version)"; do
    [[ "$(dpkg-deb -f "$(deb klov-gateway)" Depends)" == *"$need"* ]] ||
      fail "klov-gateway does not depend on $need...: $(dpkg-deb -f "$(deb klov-gateway)" Depends)"
  done
  ok "klov-gateway: its program, page, unit and example; depends on [$(dpkg-deb -f "$(deb klov-gateway)" Depends)]"
fi

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
[ "$(field libklov32-dev Depends)" = "libklov32-1 (= $version-1)" ] ||
  fail "libklov32-dev depends on [$(field libklov32-dev Depends)], not on libklov32-1 of its own version"
# The tool's needs as dpkg-shlibdeps found them: the C and C++ libraries and
# libklov32-1 through its shlibs file.
for need in "libc6 (>= " "libstdc++6 (>= " "libklov32-1 (>= $version)"; do
  [[ "$(field klov Depends)" == *"$need"* ]] || fail "klov does not depend on $need...: $(field klov Depends)"
done
[[ "$(field libklov32-1 Depends)" == *"libc6 (>= "* ]] || fail "libklov32-1 does not depend on libc6"
[[ "$(field libklov32-1 Depends)" != *libklov32-1* ]] || fail "libklov32-1 depends on itself"
grep -qxF "libklov32 1 libklov32-1 (>= $version)" <<<"$(dpkg-deb -I "$(deb libklov32-1)" shlibs)" ||
  fail "libklov32-1 has no shlibs line for libklov32"
grep -qx "activate-noawait ldconfig" <<<"$(dpkg-deb -I "$(deb libklov32-1)" triggers)" ||
  fail "libklov32-1 does not trigger ldconfig"
ok "dependencies: dev on [$(field libklov32-dev Depends)], tool on [$(field klov Depends)]"

# ---- unpacked into a temporary root ------------------------------------------

# loaded_from PROGRAM LIBRARY: the real directory the loader takes LIBRARY
# from for PROGRAM.
loaded_from() {
  local path
  path=$(ldd "$1" | sed -n "s|^[[:space:]]*$2 => \(.*\) (0x.*|\1|p")
  [ -n "$path" ] && realpath "$(dirname "$path")"
}

tree=$work/root
for package in libklov32-1 libklov32-dev klov; do dpkg -x "$(deb "$package")" "$tree"; done
libdir=$tree/$lib

# The README's first C example, built with pkg-config as the README says,
# and run. The program names libklov32 only; libklov32 finds libtty32 beside
# itself.
sed -n '/^Building and checking a packet/,/^```$/p' README.md | sed '1,/^```c$/d; /^```$/,$d' >"$work/example.c"
grep -q klov_make_packet "$work/example.c" || fail "no C example found in README.md"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046 # the flags are lists of words
if cc -Wall -Wextra -Werror "$work/example.c" -o "$work/example" $(pkg-config --cflags --libs klov32) \
     "-Wl,-rpath,$(pkg-config --variable=libdir klov32)" 2>"$work/example.log"; then
  output=$("$work/example") || fail "the README example failed"
  if [[ "$output" == "10 02 01 11 61 62 63 31 95 10 03 "*"valid: 1" ]]; then
    ok "the README example runs against the unpacked packages: $(echo "$output" | tr '\n' ' ')"
  else
    fail "the README example printed: $output"
  fi
  for name in klov32 tty32; do
    [ "$(loaded_from "$work/example" "lib$name.so.1")" = "$(realpath "$libdir")" ] ||
      { ldd "$work/example" >&2; fail "the example does not load lib$name from the unpacked root"; }
  done
else
  cat "$work/example.log" >&2
  fail "the README example does not build against the unpacked packages"
fi

# The consumer project through find_package.
if cmake -S tests/install/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$tree/usr" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/consumer.log" 2>&1 &&
   cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1; then
  grep -qx "klov32_DIR:PATH=$libdir/cmake/klov32" "$work/consumer/CMakeCache.txt" ||
    fail "find_package(klov32) did not find the unpacked package"
  "$work/consumer/consumer" >/dev/null || fail "the find_package consumer failed"
  ok "find_package(klov32) works from the unpacked packages"
else
  cat "$work/consumer.log" >&2
  fail "the find_package consumer does not build against the unpacked packages"
fi

# The tool finds the unpacked libraries relative to itself.
if "$tree/usr/bin/klov" --help >/dev/null 2>&1; then
  for name in klov32 tty32; do
    [ "$(loaded_from "$tree/usr/bin/klov" "lib$name.so.1")" = "$(realpath "$libdir")" ] ||
      { ldd "$tree/usr/bin/klov" >&2; fail "klov does not load the unpacked lib$name"; }
  done
  ok "the unpacked klov runs"
else
  fail "the unpacked klov does not run"
fi

# ---- Python: python3-klov32 and the wheel -------------------------------------

py=usr/lib/python3/dist-packages
python_deb=$out/python3-klov32_$version-1_all.deb
if [ -f "$python_deb" ]; then
  got=$(dpkg-deb -c "$python_deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | grep -v '^usr/share/doc/' | sort)
  # The package's modules as the source tree has them, its marker and metadata.
  expected=$({
    (cd python/klov32 && printf "$py/klov32/%s\n" *.py py.typed)
    printf "$py/klov32-$version.dist-info/%s\n" METADATA WHEEL entry_points.txt top_level.txt
  } | sort)
  [ "$got" = "$expected" ] || { fail "python3-klov32 holds other files:"; diff <(echo "$expected") <(echo "$got") >&2 || true; }
  [ "$(dpkg-deb -f "$python_deb" Depends)" = "python3:any, libklov32-1 (= $version-1)" ] ||
    fail "python3-klov32 depends on [$(dpkg-deb -f "$python_deb" Depends)]"
  [ "$(dpkg-deb -f "$python_deb" Suggests)" = "klov, python3-pytest, python3-serial" ] ||
    fail "python3-klov32 suggests [$(dpkg-deb -f "$python_deb" Suggests)]"
  # Byte-compiled on installation, the caches removed with the package.
  scripts=$work/python-control
  dpkg-deb -e "$python_deb" "$scripts"
  if [ -x "$scripts/postinst" ] && grep -q 'py3compile -p python3-klov32' "$scripts/postinst" &&
     [ -x "$scripts/prerm" ] && grep -q 'py3clean -p python3-klov32' "$scripts/prerm"; then
    ok "python3-klov32 byte-compiles on installation and cleans up on removal"
  else
    fail "python3-klov32 has no py3compile postinst or py3clean prerm"
  fi
  # Unpacked beside libklov32-1: the package loads the libraries by their
  # sonames, as from the system's library directory.
  dpkg -x "$python_deb" "$tree"
  if result=$(cd "$work" && LD_LIBRARY_PATH=$libdir PYTHONPATH=$tree/$py /usr/bin/python3 -c '
import klov32
packet = klov32.encode(1, klov32.TYPE_DATA, 1, b"abc").hex()
maps = sorted(set(l.split()[-1] for l in open("/proc/self/maps") if "klov32.so" in l or "tty32.so" in l))
print(klov32.__file__, packet, " ".join(maps))' 2>&1) &&
     [[ "$result" == "$tree/$py/klov32/__init__.py 1002011161626331951003 $libdir/libklov32.so.$version $libdir/libtty32.so.$version" ]]; then
    ok "python3-klov32 imports and uses the unpacked libraries"
  else
    fail "python3-klov32 from the unpacked packages: $result"
  fi
else
  fail "$python_deb was not built"
fi

wheel=$(ls "$out"/klov32-"$version"-py3-none-linux_*.whl 2>/dev/null || true)
if [ -n "$wheel" ]; then
  mkdir "$work/wheel"
  (cd "$work/wheel" && /usr/bin/python3 -m zipfile -e "$root/$wheel" .)
  for name in klov32 tty32; do
    so=$work/wheel/klov32/_libs/lib$name.so.1
    [ -f "$so" ] || fail "the wheel holds no lib$name.so.1"
  done
  grep -q 'RUNPATH.*\[\$ORIGIN\]' <<<"$(readelf -d "$work/wheel/klov32/_libs/libklov32.so.1")" ||
    fail "the wheel's libklov32 has no RUNPATH \$ORIGIN"
  metadata=$work/wheel/klov32-$version.dist-info/METADATA
  grep -qx 'License: MIT' "$metadata" && grep -qx 'Classifier: License :: OSI Approved :: MIT License' "$metadata" &&
    cmp -s LICENSE "$work/wheel/klov32-$version.dist-info/LICENSE" ||
    fail "the wheel's metadata does not give the MIT licence with its text"
  ok "the wheel $(basename "$wheel") bundles both libraries"
else
  fail "no wheel in $out"
fi

# ---- the Windows zips ----------------------------------------------------------

windows_zips=(64 32)
[ ${#package_args[@]} -eq 0 ] || windows_zips=()
for bits in "${windows_zips[@]}"; do
  name=klov32-$version-win$bits
  zip=$out/$name.zip
  [ -f "$zip" ] || { fail "$zip was not built"; continue; }
  listed=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
  expected=$(printf "$name/%s\n" KLOV32.dll Tty32.dll klov.exe libKLOV32.dll.a libTty32.dll.a klov32.h tty32.h README.txt |
    sort)
  [ "$listed" = "$expected" ] || { fail "$zip holds other files:"; diff <(echo "$expected") <(echo "$listed") >&2 || true; }
  (cd "$work" && cmake -E tar xf "$root/$zip")
  case $bits in
    64) triple=x86_64-w64-mingw32 pe="PE32+ executable (DLL)" ;;
    32) triple=i686-w64-mingw32 pe="PE32 executable (DLL)" ;;
  esac
  grep -qF "${pe% (DLL)} (console)" <<<"$(file -b "$work/$name/klov.exe")" ||
    fail "$name/klov.exe is $(file -b "$work/$name/klov.exe")"
  # The installer of the same files (its installation is tested under Wine,
  # tests/windows/tool-run msi).
  msi=$out/$name.msi
  if [ -f "$msi" ]; then
    msi_files=$(msiinfo export "$msi" File | tail -n +4 | cut -f3 | tr -d '\r' | sort)
    [ "$msi_files" = "$(printf '%s\n' KLOV32.dll Tty32.dll klov.exe libKLOV32.dll.a libTty32.dll.a klov32.h tty32.h \
      README.txt | sort)" ] || fail "$msi holds other files: $msi_files"
    # Read whole, not through `| grep -q`: under pipefail grep's early exit
    # fails the pipe whenever msiinfo writes its next row after it.
    grep -q "^ProductVersion	$version" <<<"$(msiinfo export "$msi" Property)" || fail "$msi is not version $version"
  else
    fail "$msi was not built"
  fi
  for dll in KLOV32.dll Tty32.dll klov.exe; do
    [ "$dll" = klov.exe ] || grep -qF "$pe" <<<"$(file -b "$work/$name/$dll")" ||
      fail "$name/$dll is $(file -b "$work/$name/$dll")"
    # A release build: optimised, without debug sections.
    ! grep -q '\.debug_' <<<"$("$triple-objdump" -h "$work/$name/$dll")" || fail "$name/$dll carries debug sections"
  done
  grep -q "__stdcall" "$work/$name/README.txt" || fail "$name/README.txt does not say the calling convention"
  # An application built from the zip alone: its headers and import libraries.
  if "$triple-gcc" -Wall -Wextra -Werror -I"$work/$name" tests/windows/c_client.c -o "$work/$name/client.exe" \
       -L"$work/$name" -lKLOV32 2>"$work/$name.log"; then
    grep -q "DLL Name: KLOV32.dll" <<<"$("$triple-objdump" -p "$work/$name/client.exe")" ||
      fail "a program linked from $name does not import KLOV32.dll"
    ok "$name: the files, and a program linked from its headers and import libraries"
  else
    cat "$work/$name.log" >&2
    fail "a program does not link against $name"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures package checks failed" >&2
  exit 1
fi
echo "all package checks passed"
