#!/usr/bin/env bash
# test_install.sh BUILD_DIR CONSUMER_DIR VERSION
# `cmake --install` into a temporary DESTDIR, under a prefix other than the configured one,
# installs the tool, the device library and the user's files there and nothing else; C and C++
# programs build against the installed library through pkg-config and through find_package,
# shared and static, and run; every installed header compiles on its own.
set -uo pipefail
build=$1 consumer=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
expected="$version aErrTimeout 21"
expected_cpp="$version store/0012AB34/.settings aErrIO"

dest=$work/dest prefix=/opt/vx
root=$dest$prefix
DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
[ -d "$dest/usr" ] && fail "something was installed outside the prefix: $(find "$dest/usr" | head -3)"

# What is installed.
lib=$(find "$root" -name "libvorlixane.so.$version" -printf '%h')
[ -n "$lib" ] || fail "no libvorlixane.so.$version"
major=${version%%.*}
[ "$(readlink "$lib/libvorlixane.so.$major")" = "libvorlixane.so.$version" ] || fail "soname link"
[ "$(readlink "$lib/libvorlixane.so")" = "libvorlixane.so.$major" ] || fail "development link"
readelf -d "$lib/libvorlixane.so.$version" | grep -q "SONAME.*\[libvorlixane.so.$major\]" ||
    fail "soname: $(readelf -d "$lib/libvorlixane.so.$version" | grep SONAME)"
inc=$root/include/vorlixane
for f in bin/Updater include/vorlixane/aError.h include/vorlixane/aPacket.h \
    include/vorlixane/aVersion.h include/vorlixane/BuildPath.h share/man/man1/Updater.1.gz \
    lib/udev/rules.d/60-vorlixane.rules share/bash-completion/completions/Updater; do
    [ -f "$root/$f" ] || fail "$f not installed"
done
for f in libvorlixane.a pkgconfig/vorlixane.pc cmake/Vorlixane/VorlixaneConfig.cmake \
    cmake/Vorlixane/VorlixaneConfigVersion.cmake cmake/Vorlixane/VorlixaneTargets.cmake; do
    [ -f "$lib/$f" ] || fail "$f not installed in $lib"
done
[ -x "$root/bin/Updater" ] || fail "Updater is not executable"
private=$(find "$inc" -name '*Private.h' -o -name '*Internal.h')
[ -z "$private" ] && [ -n "$(ls "$inc")" ] || fail "private headers installed: $private"
programs=$(find "$root" -type f -perm -u+x ! -name 'libvorlixane.so.*' -printf '%P\n')
[ "$programs" = "bin/Updater" ] || fail "programs other than Updater installed: $programs"
grep -q "^prefix=$prefix\$" "$lib/pkgconfig/vorlixane.pc" ||
    fail "pkg-config file not made for the install prefix: $(head -1 "$lib/pkgconfig/vorlixane.pc")"
"$root/bin/Updater" -h >/dev/null 2>&1 || fail "the installed Updater -h"

# Every header compiles alone, as C++; those meant for C as C too.
for h in "$inc"/*.h; do
    echo "#include \"$(basename "$h")\"" | c++ -std=c++20 -Wall -Wextra -fsyntax-only -I"$inc" \
        -x c++ - 2>"$work/err" || { cat "$work/err"; fail "$(basename "$h") alone in C++"; }
    if grep -q '__cplusplus' "$h"; then
        echo "#include \"$(basename "$h")\"" | cc -std=c11 -Wall -Wextra -fsyntax-only -I"$inc" \
            -x c - 2>"$work/err" || { cat "$work/err"; fail "$(basename "$h") alone in C"; }
    fi
done

# run NAME EXPECTED [LD_LIBRARY_PATH]: the program prints EXPECTED and succeeds.
run() {
    local out
    out=$(LD_LIBRARY_PATH=${3:-} "$work/$1") || fail "$1 failed: $out"
    [ "$out" = "$2" ] || fail "$1 printed '$out', not '$2'"
}
# needs NAME yes|no: whether the program loads the shared library.
needs() {
    local n
    n=$(readelf -d "$1" | grep -c 'NEEDED.*libvorlixane')
    if [ "$2" = yes ]; then [ "$n" = 1 ] || fail "$1 does not load libvorlixane"; fi
    if [ "$2" = no ]; then [ "$n" = 0 ] || fail "$1 loads libvorlixane"; fi
}

# pkg-config, the way a staged tree is used: the sysroot prefixes its paths.
export PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
[ "$(pkg-config --variable=pcfiledir vorlixane)" = "$lib/pkgconfig" ] ||
    fail "pkg-config found another vorlixane: $(pkg-config --variable=pcfiledir vorlixane)"
[ "$(pkg-config --modversion vorlixane)" = "$version" ] || fail "pkg-config version"
pkg-config --print-requires-private vorlixane | grep -q '^libusb-1.0' ||
    fail "Requires.private does not name libusb-1.0: $(pkg-config --print-requires-private vorlixane)"
cflags=$(pkg-config --cflags vorlixane) libs=$(pkg-config --libs vorlixane)
cc -std=c11 -Wall -o "$work/c_pc" "$consumer/hello.c" $cflags $libs || fail "C via pkg-config"
c++ -std=c++20 -Wall -o "$work/cpp_pc" "$consumer/hello.cpp" $cflags $libs ||
    fail "C++ via pkg-config"
static_libs=$(pkg-config --static --libs vorlixane | sed 's/-lvorlixane\b//')
cc -std=c11 -Wall -o "$work/c_pc_static" "$consumer/hello.c" $cflags \
    $(pkg-config --libs-only-L vorlixane) -Wl,-Bstatic -lvorlixane -Wl,-Bdynamic $static_libs ||
    fail "C against the static library via pkg-config --static"
run c_pc "$expected" "$lib"
run cpp_pc "$expected_cpp" "$lib"
run c_pc_static "$expected"
needs "$work/c_pc" yes
needs "$work/c_pc_static" no
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

# find_package.
cmake -S "$consumer" -B "$work/user" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release \
    >"$work/user.log" 2>&1 || { cat "$work/user.log"; fail "find_package project configure"; }
grep -q "^Vorlixane_DIR:PATH=$lib/cmake/Vorlixane\$" "$work/user/CMakeCache.txt" ||
    fail "found another Vorlixane: $(grep Vorlixane_DIR "$work/user/CMakeCache.txt")"
cmake --build "$work/user" -j2 >>"$work/user.log" 2>&1 ||
    { cat "$work/user.log"; fail "find_package project build"; }
for form in shared static; do
    ln -s "user/hello_c_$form" "$work/c_$form"
    ln -s "user/hello_cpp_$form" "$work/cpp_$form"
done
run c_shared "$expected" "$lib"
run cpp_shared "$expected_cpp" "$lib"
run c_static "$expected"
run cpp_static "$expected_cpp"
needs "$work/user/hello_cpp_shared" yes
needs "$work/user/hello_cpp_static" no
echo PASS
