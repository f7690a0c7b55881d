#!/bin/sh
# Installs the build into a fresh prefix and builds and runs a C consumer
# against the installed tree twice: through find_package(klov32) and through
# pkg-config. Exits 77 (skipped) only when pkg-config is not installed.
#
# Inputs, from the environment: KLOV_CMAKE, KLOV_BUILD_DIR, KLOV_CONFIG,
# KLOV_WORK_DIR, KLOV_CONSUMER_DIR, KLOV_LIBDIR, KLOV_INCLUDEDIR,
# KLOV_VERSION, KLOV_SOVERSION, KLOV_C_COMPILER, KLOV_GENERATOR,
# KLOV_MAKE_PROGRAM, KLOV_PKG_CONFIG, KLOV_CONSUMER_FLAGS.
set -eu

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

pkg_config=${KLOV_PKG_CONFIG:-}
case "$pkg_config" in
    "" | *-NOTFOUND) pkg_config=$(command -v pkg-config || true) ;;
esac
if [ -z "$pkg_config" ]; then
    echo "SKIP: pkg-config is not installed"
    exit 77
fi

work=$KLOV_WORK_DIR
prefix=$work/prefix
lib=$prefix/$KLOV_LIBDIR
include=$prefix/$KLOV_INCLUDEDIR
flags=${KLOV_CONSUMER_FLAGS:-}
rm -rf "$work"
mkdir -p "$work"

# -- install ------------------------------------------------------------------
if [ -n "${KLOV_CONFIG:-}" ]; then
    set -- --config "$KLOV_CONFIG"
else
    set --
fi
"$KLOV_CMAKE" --install "$KLOV_BUILD_DIR" --prefix "$prefix" "$@" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# The development link, the SONAME link and the real file, for both libraries.
for name in klov32 tty32; do
    dev=lib$name.so
    soname=$dev.$KLOV_SOVERSION
    real=$dev.$KLOV_VERSION
    [ -L "$lib/$dev" ] && [ "$(readlink "$lib/$dev")" = "$soname" ] ||
        fail "$lib/$dev is not a link to $soname"
    [ -L "$lib/$soname" ] && [ "$(readlink "$lib/$soname")" = "$real" ] ||
        fail "$lib/$soname is not a link to $real"
    [ -f "$lib/$real" ] && [ ! -L "$lib/$real" ] || fail "$lib/$real is not a file"
    [ -f "$include/$name.h" ] || fail "$include/$name.h is not installed"
done

run_consumer() {
    exe=$1
    if command -v ldd >/dev/null 2>&1; then
        LD_LIBRARY_PATH="$lib" ldd "$exe" | grep -q "libklov32\.so\.$KLOV_SOVERSION => $lib/libklov32\.so\.$KLOV_SOVERSION" ||
            { LD_LIBRARY_PATH="$lib" ldd "$exe" >&2; fail "$exe does not load the installed libklov32"; }
    fi
    LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$exe" || fail "$exe failed"
}

# -- find_package(klov32) -----------------------------------------------------
consumer_build=$work/cmake-consumer
if [ -n "${KLOV_MAKE_PROGRAM:-}" ]; then
    set -- "-DCMAKE_MAKE_PROGRAM=$KLOV_MAKE_PROGRAM"
else
    set --
fi
"$KLOV_CMAKE" -S "$KLOV_CONSUMER_DIR" -B "$consumer_build" -G "$KLOV_GENERATOR" "$@" \
    -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_COMPILER=$KLOV_C_COMPILER" \
    "-DCMAKE_C_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" \
    "-DCMAKE_PREFIX_PATH=$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    >"$work/cmake-consumer.log" 2>&1 ||
    { cat "$work/cmake-consumer.log" >&2; fail "the find_package consumer does not configure"; }
grep -qx "klov32_DIR:PATH=$lib/cmake/klov32" "$consumer_build/CMakeCache.txt" ||
    fail "find_package(klov32) did not find the package in $prefix"
"$KLOV_CMAKE" --build "$consumer_build" --config Debug >>"$work/cmake-consumer.log" 2>&1 ||
    { cat "$work/cmake-consumer.log" >&2; fail "the find_package consumer does not build"; }
exe=$(find "$consumer_build" -type f -name consumer | head -n 1)
[ -n "$exe" ] || fail "no consumer executable in $consumer_build"
run_consumer "$exe"

# -- pkg-config ---------------------------------------------------------------
PKG_CONFIG_PATH="$lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
for variable in libdir includedir; do
    reported=$("$pkg_config" --variable=$variable klov32) || fail "pkg-config does not know klov32"
    case $variable in libdir) wanted=$lib ;; *) wanted=$include ;; esac
    [ "$(cd "$reported" 2>/dev/null && pwd -P)" = "$(cd "$wanted" && pwd -P)" ] ||
        fail "klov32.pc gives $variable $reported, not $wanted"
done
cflags=$("$pkg_config" --cflags klov32)
libs=$("$pkg_config" --libs klov32)
# shellcheck disable=SC2086 # the flags are lists of words
"$KLOV_C_COMPILER" $flags -Wall -Wextra -Wpedantic -Werror $cflags "$KLOV_CONSUMER_DIR/consumer.c" \
    -o "$work/pkg-config-consumer" $libs $flags >"$work/pkg-config-consumer.log" 2>&1 ||
    { cat "$work/pkg-config-consumer.log" >&2; fail "the pkg-config consumer does not build with: $cflags $libs"; }
run_consumer "$work/pkg-config-consumer"

echo "installed tree in $prefix works with find_package and with pkg-config"
