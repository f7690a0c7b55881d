#!/bin/sh
# Installs the build into a fresh prefix and builds and runs a C consumer
# against the installed tree twice: through find_package(klov32) and through
# pkg-config. The consumers are linked with --as-needed, so that they name
# libklov32 alone, and run without LD_LIBRARY_PATH: libklov32 must find
# libtty32 beside itself. Exits 77 (skipped) only when pkg-config is not
# installed.
#
# Inputs, from the environment: KLOV_CMAKE, KLOV_BUILD_DIR, KLOV_CONFIG,
# KLOV_WORK_DIR, KLOV_CONSUMER_DIR, KLOV_LIBDIR, KLOV_INCLUDEDIR,
# KLOV_VERSION, KLOV_SOVERSION, KLOV_C_COMPILER, KLOV_GENERATOR,
# KLOV_MAKE_PROGRAM, KLOV_PKG_CONFIG, KLOV_READELF, KLOV_CONSUMER_FLAGS,
# KLOV_CONSUMER_LINK_FLAGS, KLOV_DISSECTOR (the Wireshark dissector's path
# in the prefix, empty when the tool is not built), KLOV_DISSECTOR_SOURCE,
# KLOV_EMULATOR (the program that runs the target's binaries in a cross
# build, such as qemu-aarch64-static; empty in a native build).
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

readelf=${KLOV_READELF:-}
case "$readelf" in
    "" | *-NOTFOUND) readelf=$(command -v readelf || true) ;;
esac
[ -n "$readelf" ] || fail "readelf is not installed"
unset LD_LIBRARY_PATH

work=$KLOV_WORK_DIR
prefix=$work/prefix
lib=$prefix/$KLOV_LIBDIR
include=$prefix/$KLOV_INCLUDEDIR
flags=${KLOV_CONSUMER_FLAGS:-}
link_flags=${KLOV_CONSUMER_LINK_FLAGS:-}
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

# The Wireshark dissector, where Wireshark's global Lua plugins live for
# this prefix; tshark, when there, dissects with it a capture of one
# acknowledgement from address 5 (link type 147, direction rx).
if [ -n "${KLOV_DISSECTOR:-}" ]; then
    dissector=$prefix/$KLOV_DISSECTOR
    cmp -s "$dissector" "$KLOV_DISSECTOR_SOURCE" || fail "$dissector is not installed"
    if command -v tshark >/dev/null 2>&1; then
        printf '\324\303\262\241\002\000\004\000\000\000\000\000\000\000\000\000\000\000\004\000\223\000\000\000' >"$work/ack.pcap"
        printf '\001\000\000\000\000\000\000\000\014\000\000\000\014\000\000\000' >>"$work/ack.pcap"
        printf '\001\005\000\000\020\002\005\002\354\014\020\003' >>"$work/ack.pcap"
        fields=$(tshark -X "lua_script:$dissector" -r "$work/ack.pcap" -T fields -e klov.address -e klov.type \
            2>"$work/tshark.log") || { cat "$work/tshark.log" >&2; fail "tshark fails with $dissector"; }
        [ "$fields" = "$(printf '5\t2')" ] ||
            { cat "$work/tshark.log" >&2; fail "tshark with the installed $dissector shows [$fields], not [5 2]"; }
    fi
fi

# The installed libklov32 looks for its libraries in its own directory.
runpath=$("$readelf" -d "$lib/libklov32.so.$KLOV_VERSION" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
[ "$runpath" = '$ORIGIN' ] || fail "libklov32.so.$KLOV_VERSION has RUNPATH [$runpath], not [\$ORIGIN]"

emulator=${KLOV_EMULATOR:-}
# The libraries a program loads, as ldd lists them. The build machine's ldd
# cannot read a cross build's program; its own dynamic loader, run under the
# emulator, lists them the same way (LD_TRACE_LOADED_OBJECTS is what ldd
# sets).
loaded_objects() {
    if [ -n "$emulator" ]; then
        # shellcheck disable=SC2086
        LD_TRACE_LOADED_OBJECTS=1 $emulator "$1"
    else
        ldd "$1"
    fi
}

needed() { "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }

# Runs a consumer as a user would, without LD_LIBRARY_PATH. It names
# libklov32 and not libtty32, so libtty32 is found through libklov32.
run_consumer() {
    exe=$1
    needed "$exe" | grep -qx "libklov32\.so\.$KLOV_SOVERSION" || fail "$exe does not need libklov32"
    ! needed "$exe" | grep -q "libtty32" || fail "$exe names libtty32 itself, so it does not test the library's RUNPATH"
    if [ -n "$emulator" ] || command -v ldd >/dev/null 2>&1; then
        for name in klov32 tty32; do
            file=lib$name.so.$KLOV_SOVERSION
            loaded=$(loaded_objects "$exe" | sed -n "s|^[[:space:]]*$file => \(.*\) (0x.*|\1|p")
            [ -n "$loaded" ] && [ "$(cd "$(dirname "$loaded")" && pwd -P)" = "$(cd "$lib" && pwd -P)" ] ||
                { loaded_objects "$exe" >&2; fail "$exe does not load the installed $file"; }
        done
    fi
    # shellcheck disable=SC2086 # the emulator is a command of words, or none
    $emulator "$exe" || fail "$exe failed"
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
    "-DCMAKE_EXE_LINKER_FLAGS=$flags $link_flags -Wl,--as-needed" \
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
# A program outside the system's library directories finds the library
# through its own RUNPATH, given at link time.
libdir=$("$pkg_config" --variable=libdir klov32)
"$KLOV_C_COMPILER" $flags -Wall -Wextra -Wpedantic -Werror $cflags "$KLOV_CONSUMER_DIR/consumer.c" \
    -o "$work/pkg-config-consumer" -Wl,--as-needed "-Wl,-rpath,$libdir" $libs $flags $link_flags >"$work/pkg-config-consumer.log" 2>&1 ||
    { cat "$work/pkg-config-consumer.log" >&2; fail "the pkg-config consumer does not build with: $cflags $libs"; }
run_consumer "$work/pkg-config-consumer"

echo "installed tree in $prefix works with find_package and with pkg-config"
