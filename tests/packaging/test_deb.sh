#!/usr/bin/env bash
# test_deb.sh BUILD_DIR VERSION VENDOR_ID
# CPack builds the Debian package; its control data declare the shared libraries it needs and
# the library it provides, its files are where the system looks for them, and installing it
# into a throw-away root (never this machine's own) gives a working Updater, which removing it
# takes away again.
set -uo pipefail
build=$1 version=$2
vid=$(printf '%04x' "$(($3))")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export PATH=$PATH:/usr/sbin:/sbin # dpkg looks for ldconfig and start-stop-daemon

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "not one package: ${debs[*]}"
deb=${debs[0]}
[ "$(basename "$deb")" = "updater_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "package file name $(basename "$deb")"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = updater ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=$(field Depends)
for lib in libc6 libstdc++6 libusb-1.0-0; do
    [[ ", $depends" == *", $lib ("* ]] || fail "Depends does not name $lib: $depends"
done
field Description | awk 'length > 80 { exit 1 }' || fail "description lines over 80 characters"
dpkg-deb -e "$deb" "$work/control"
grep -qx "libvorlixane ${version%%.*} updater (>= $version)" "$work/control/shlibs" ||
    fail "shlibs: $(cat "$work/control/shlibs")"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "no ldconfig trigger"
for s in postinst postrm; do
    [ -x "$work/control/$s" ] || fail "$s missing or not executable"
    sh -n "$work/control/$s" || fail "$s does not parse"
    grep -q DPKG_ROOT "$work/control/$s" || fail "$s would touch the machine installing elsewhere"
done
grep -q "idVendor=$vid" "$work/control/postinst" || fail "postinst re-triggers another vendor"

# Contents: a path list without the leading "." and with symlink targets.
dpkg-deb --contents "$deb" | awk '{ sub(/^\./, "", $6); print $6 ($7 == "->" ? " -> " $8 : "") }' \
    >"$work/contents"
dpkg-deb --contents "$deb" | awk '$2 != "root/root" { exit 1 }' || fail "files not owned by root"
lib=$(sed -n 's|^\(/usr/lib[^ ]*\)/libvorlixane\.so\.[0-9.]*$|\1|p' "$work/contents" | head -1)
[ -n "$lib" ] || fail "no shared library in /usr/lib"
major=${version%%.*}
for want in /usr/bin/Updater "$lib/libvorlixane.so.$version" \
    "$lib/libvorlixane.so.$major -> libvorlixane.so.$version" \
    "$lib/libvorlixane.so -> libvorlixane.so.$major" "$lib/libvorlixane.a" \
    "$lib/pkgconfig/vorlixane.pc" "$lib/cmake/Vorlixane/VorlixaneConfig.cmake" \
    /usr/include/vorlixane/aError.h /usr/share/man/man1/Updater.1.gz \
    /usr/lib/udev/rules.d/60-vorlixane.rules /usr/share/bash-completion/completions/Updater; do
    grep -qxF -- "$want" "$work/contents" || fail "the package lacks $want"
done
grep -q '^/usr/local' "$work/contents" && fail "the package installs under /usr/local"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$lib/pkgconfig/vorlixane.pc" | grep -qx 'prefix=/usr' ||
    fail "the packaged pkg-config file is not for /usr"

# Installed into a throw-away root. Scripts run outside it with DPKG_ROOT set, which makes
# them leave this machine alone; fakeroot keeps file ownership changes pretend.
command -v fakeroot >/dev/null || fail "fakeroot is needed (scripts/install-deps)"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() {
    fakeroot dpkg --force-not-root --root="$root" --log=/dev/null --force-depends \
        --force-script-chrootless "$@"
}
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' updater | grep -qx 'install ok installed' ||
    fail "not installed: $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' updater)"
"$root/usr/bin/Updater" -h >"$work/out.txt" 2>"$work/err.txt" || fail "the packaged Updater -h failed"
grep -q "^Updater (Version: $version " "$work/out.txt" || fail "version line: $(head -1 "$work/out.txt")"
grep -q '^Application Usage:' "$work/err.txt" || fail "no usage from the packaged Updater"
[ -f "$root/usr/lib/udev/rules.d/60-vorlixane.rules" ] || fail "udev rules not installed"
dpkg_root -r updater >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ -e "$root/usr/bin/Updater" ] && fail "Updater left behind by dpkg -r"
echo PASS
