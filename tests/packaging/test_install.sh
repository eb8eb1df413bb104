#!/usr/bin/env bash
# test_install.sh BUILD_DIR CONSUMER_DIR VERSION SOURCE_DIR
# `cmake --install` into a temporary DESTDIR, under a prefix other than the configured one,
# installs the tool, the device library and the user's files there and nothing else; the
# headers installed are exactly the public ones, and every other header of the library's folders
# is named private; programs build against the installed library (consumer.sh).
set -uo pipefail
build=$1 consumer=$2 version=$3 source=$4
here=$(dirname "$(readlink -f "$0")")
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
grep -q "SONAME.*\[libvorlixane.so.$major\]" <(readelf -d "$lib/libvorlixane.so.$version") ||
    fail "soname: $(readelf -d "$lib/libvorlixane.so.$version" | grep SONAME)"
inc=$root/include/vorlixane
case $lib in
"$root/lib/"*-*-*) ;;
*) fail "the library is not in the multiarch folder: $lib" ;;
esac
for f in bin/Updater include/vorlixane/aError.h include/vorlixane/aPacket.h \
    include/vorlixane/aVersion.h include/vorlixane/BuildPath.h share/man/man1/Updater.1.gz \
    lib/udev/rules.d/60-vorlixane.rules share/bash-completion/completions/Updater \
    share/doc/libvorlixane-dev/examples/link_core.c \
    share/doc/libvorlixane-dev/examples/module_object.cpp \
    share/doc/libvorlixane-dev/examples/CMakeLists.txt; do
    [ -f "$root/$f" ] || fail "$f not installed"
done
for f in libvorlixane.a pkgconfig/vorlixane.pc cmake/Vorlixane/VorlixaneConfig.cmake \
    cmake/Vorlixane/VorlixaneConfigVersion.cmake cmake/Vorlixane/VorlixaneTargets.cmake; do
    [ -f "$lib/$f" ] || fail "$f not installed in $lib"
done
[ -x "$root/bin/Updater" ] || fail "Updater is not executable"

# The headers: the public list, exactly; every other header of the library's folders is named
# *Private.h or *Internal.h, so that a new header is either made public on purpose or kept out.
installed=$(cd "$inc" && ls | sort | tr '\n' ' ')
public=$(tr ' ' '\n' <"$build/packaging/public-headers.txt" | grep . | sort | tr '\n' ' ')
[ "$installed" = "$public" ] ||
    fail "installed headers differ from the public list: '$installed' vs '$public'"
for h in "$source"/devlib/common/*.h "$source"/devlib/cpp/*.h; do
    name=$(basename "$h")
    case " $public " in *" $name "*) continue ;; esac
    case $name in *Private.h | *Internal.h) continue ;; esac
    fail "${h#"$source"/} is neither public (VX_PUBLIC_HEADERS in packaging/CMakeLists.txt) nor named *Private.h or *Internal.h"
done
# Nothing outside the library's folders is installed as a header.
[ -z "$(find "$root" -name '*.h' ! -path "$inc/*")" ] || fail "headers outside include/vorlixane"
programs=$(find "$root" -type f -perm -u+x ! -name 'libvorlixane.so.*' -printf '%P\n')
[ "$programs" = "bin/Updater" ] || fail "programs other than Updater installed: $programs"
grep -q "^prefix=$prefix\$" "$lib/pkgconfig/vorlixane.pc" ||
    fail "pkg-config file not made for the install prefix: $(head -1 "$lib/pkgconfig/vorlixane.pc")"
"$root/bin/Updater" -h >/dev/null 2>&1 || fail "the installed Updater -h"

grep -q '^Cflags: -I${includedir}$' "$lib/pkgconfig/vorlixane.pc" ||
    fail "the pkg-config file puts another folder on the include path: $(grep Cflags "$lib/pkgconfig/vorlixane.pc")"
grep -q '/usr/lib/[^ ]*\.so' "$lib/cmake/Vorlixane/VorlixaneTargets.cmake" &&
    fail "the CMake package names libraries by their paths on this machine"

. "$here/consumer.sh"
consumer_checks "$dest" "$prefix" "$consumer" "$version"
echo PASS
