#!/usr/bin/env bash
# test_deb.sh BUILD_DIR VERSION VENDOR_ID CONSUMER_DIR MODULE_SIM NETNS_RUN
# CPack builds the three Debian packages: updater (the tool), libvorlixane<N> (the shared
# library) and libvorlixane-dev. Lintian finds no error and no warning in them; their control
# data declare what they need and provide; each file is in one package, where the system looks
# for it. Installed into a throw-away root (never this machine's own), the tool runs, programs
# build against the -dev package alone through pkg-config and find_package, and its example
# programs run against a simulated module; removing the packages takes it all away again.
set -uo pipefail
build=$1 version=$2 consumer=$4 module_sim=$5 netns_run=$6
vid=$(printf '%04x' "$(($3))")
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export PATH=$PATH:/usr/sbin:/sbin # dpkg looks for ldconfig and start-stop-daemon
arch=$(dpkg --print-architecture)
major=${version%%.*}
libpkg=libvorlixane$major
maintainer=$(sed -n 's/^UPDATER_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
names=$(cd "$work/out" && ls ./*.deb | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
wanted=$(printf '%s\n' "${libpkg}_${version}_$arch.deb" "libvorlixane-dev_${version}_$arch.deb" \
    "updater_${version}_$arch.deb" | LC_ALL=C sort | tr '\n' ' ')
[ "$names" = "$wanted" ] || fail "not the three packages: $names"
tool=$work/out/updater_${version}_$arch.deb
lib=$work/out/${libpkg}_${version}_$arch.deb
dev=$work/out/libvorlixane-dev_${version}_$arch.deb

# Lintian, as Debian's archive would run it on them: no error, no warning. Its notes are shown.
command -v lintian >/dev/null || fail "lintian is needed (scripts/install-deps)"
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$tool" "$lib" "$dev" \
    >"$work/lintian.log" 2>&1
lintian_status=$?
echo "lintian on the three packages (exit status $lintian_status):"
sed 's/^/  /' "$work/lintian.log"
[ $lintian_status = 0 ] || fail "lintian reports errors or warnings, or could not check"

# Control data.
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$tool" "$lib" "$dev"; do
    [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: Version $(field "$deb" Version)"
    [ "$(field "$deb" Maintainer)" = "$maintainer" ] ||
        fail "$deb: Maintainer '$(field "$deb" Maintainer)', not the build's '$maintainer'"
    field "$deb" Description | awk 'length > 80 { exit 1 }' || fail "$deb: description lines over 80"
done
[ "$(field "$tool" Section)" = electronics ] || fail "updater section $(field "$tool" Section)"
[ "$(field "$lib" Section)" = libs ] || fail "$libpkg section $(field "$lib" Section)"
[ "$(field "$dev" Section)" = libdevel ] || fail "-dev section $(field "$dev" Section)"
# has DEB FIELD PACKAGE...: the relation field names each package.
has() {
    local deb=$1 f=$2 value p
    shift 2
    value=", $(field "$deb" "$f")"
    for p in "$@"; do
        [[ "$value" == *", $p"[\ ,]* || "$value" == *", $p" ]] || fail "$(basename "$deb") $f lacks $p: $value"
    done
}
has "$tool" Depends libc6 libstdc++6 libusb-1.0-0 libcurl4 libzmq5
has "$lib" Depends libc6 libstdc++6 libusb-1.0-0 libzmq5 libczmq4
has "$dev" Depends "$libpkg (= $version)" libusb-1.0-0-dev libzmq3-dev libczmq-dev
for deb in "$tool" "$lib" "$dev"; do
    dpkg-deb -e "$deb" "$work/control-$(basename "$deb")"
done
tc=$work/control-$(basename "$tool") lc=$work/control-$(basename "$lib") dc=$work/control-$(basename "$dev")
grep -qx "libvorlixane $major $libpkg (>= $version)" "$lc/shlibs" || fail "shlibs: $(cat "$lc/shlibs")"
grep -qx 'activate-noawait ldconfig' "$lc/triggers" || fail "no ldconfig trigger"
[ -e "$lc/postinst" ] || [ -e "$lc/postrm" ] && fail "the library package has maintainer scripts"
for s in postinst postrm; do
    [ -x "$tc/$s" ] || fail "updater's $s missing or not executable"
    sh -n "$tc/$s" || fail "$s does not parse"
    grep -q DPKG_ROOT "$tc/$s" || fail "$s would touch the machine installing elsewhere"
done
grep -q "idVendor=$vid" "$tc/postinst" || fail "postinst re-triggers another vendor"
[ -e "$dc/postinst" ] || [ -e "$dc/triggers" ] || [ -e "$tc/triggers" ] &&
    fail "maintainer scripts or triggers where they do not belong"

# Contents: a path list without the leading "." and with symlink targets.
contents() {
    dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 ($7 == "->" ? " -> " $8 : "") }'
}
for deb in "$tool" "$lib" "$dev"; do
    contents "$deb" >"$work/contents-$(basename "$deb")"
    dpkg-deb --contents "$deb" | awk '$2 != "root/root" { exit 1 }' || fail "$deb: files not owned by root"
done
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect() { # expect DEB PATH...: the package holds exactly these files and links
    local list
    list=$(printf '%s\n' "${@:2}" | sort)
    diff <(sort "$work/contents-$(basename "$1")") <(echo "$list") >"$work/diff" ||
        { cat "$work/diff"; fail "$(basename "$1") holds other files than expected (< it, > expected)"; }
}
docs() { echo "/usr/share/doc/$1/copyright" "/usr/share/doc/$1/changelog.gz"; }
expect "$tool" /usr/bin/Updater /usr/share/man/man1/Updater.1.gz \
    /usr/lib/udev/rules.d/60-vorlixane.rules /usr/share/bash-completion/completions/Updater \
    /usr/share/doc/updater/README.md $(docs updater)
expect "$lib" "$libdir/libvorlixane.so.$version" \
    "$libdir/libvorlixane.so.$major -> libvorlixane.so.$version" $(docs "$libpkg")
headers=$(tr ' ' '\n' <"$build/packaging/public-headers.txt" | grep . | sed 's|^|/usr/include/vorlixane/|')
expect "$dev" "$libdir/libvorlixane.so -> libvorlixane.so.$major" "$libdir/libvorlixane.a" \
    "$libdir/pkgconfig/vorlixane.pc" "$libdir/cmake/Vorlixane/VorlixaneConfig.cmake" \
    "$libdir/cmake/Vorlixane/VorlixaneConfigVersion.cmake" \
    "$libdir/cmake/Vorlixane/VorlixaneTargets.cmake" \
    "$libdir/cmake/Vorlixane/VorlixaneTargets-release.cmake" \
    /usr/share/doc/libvorlixane-dev/examples/{link_core.c,module_object.cpp,CMakeLists.txt} \
    $headers $(docs libvorlixane-dev)
dpkg-deb --fsys-tarfile "$dev" | tar -xO ".$libdir/pkgconfig/vorlixane.pc" | grep -qx 'prefix=/usr' ||
    fail "the packaged pkg-config file is not for /usr"
# The changelog's newest entry is this version.
dpkg-deb --fsys-tarfile "$lib" | tar -xO "./usr/share/doc/$libpkg/changelog.gz" | gzip -dc |
    sed -n 1p | grep -q "^updater ($version) " || fail "the changelog's newest entry is not $version"
# Hardened: the library and the tool are fully RELRO with immediate binding, and use the
# stack protector and the checked calls.
dpkg-deb -x "$tool" "$work/tool-tree"
dpkg-deb -x "$lib" "$work/lib-tree"
# (readelf's output goes to a file first: grep -q would stop reading early, and pipefail would
# take readelf's broken pipe for a missing match.)
for elf in "$work/tool-tree/usr/bin/Updater" "$work/lib-tree$libdir/libvorlixane.so.$version"; do
    readelf -lW "$elf" >"$work/segments" && grep -q GNU_RELRO "$work/segments" ||
        fail "$(basename "$elf") without RELRO"
    readelf -dW "$elf" >"$work/dynamic" && grep -q 'FLAGS.*BIND_NOW' "$work/dynamic" ||
        fail "$(basename "$elf") without immediate binding"
    readelf -sW --dyn-syms "$elf" >"$work/symbols" || fail "readelf -s $(basename "$elf")"
    grep -q '__stack_chk_fail' "$work/symbols" || fail "$(basename "$elf") without stack protector"
    grep -qE '__[a-z]+_chk@' "$work/symbols" || fail "$(basename "$elf") without checked calls"
done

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
status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$1" 2>/dev/null; }
dpkg_root -i "$tool" "$lib" "$dev" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
for p in updater "$libpkg" libvorlixane-dev; do
    [ "$(status "$p")" = 'install ok installed' ] || fail "$p not installed: $(status "$p")"
done
"$root/usr/bin/Updater" -h >"$work/out.txt" 2>"$work/err.txt" || fail "the packaged Updater -h failed"
grep -q "^Updater (Version: $version " "$work/out.txt" || fail "version line: $(head -1 "$work/out.txt")"
grep -q '^Application Usage:' "$work/err.txt" || fail "no usage from the packaged Updater"

# Programs against the -dev package alone.
. "$here/consumer.sh"
consumer_checks "$root" /usr "$consumer" "$version"

# The examples, built as their comments say, against a simulated module on 127.0.0.1. In a
# private network namespace, as everything that connects is here.
examples=$root/usr/share/doc/libvorlixane-dev/examples
cflags=$(PKG_CONFIG_PATH=$root$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs vorlixane)
cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$work/link_core" "$examples/link_core.c" $cflags ||
    fail "link_core.c does not build"
c++ -std=c++17 -Wall -Wextra -pedantic -Werror -o "$work/module_object" "$examples/module_object.cpp" \
    $cflags || fail "module_object.cpp does not build"
cmake -S "$examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/ex.log" 2>&1 &&
    cmake --build "$work/examples" >>"$work/ex.log" 2>&1 ||
    { cat "$work/ex.log"; fail "the examples' CMake project does not build"; }
cat >"$work/run-examples.sh" <<'SCRIPT'
set -u
sim=$1 lib=$2 out=$3 bin=$4
"$sim" --serial 0x40F5849A --stream-period-ms 20 >"$out/sim.txt" 2>&1 &
pid=$!
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null' EXIT
for _ in $(seq 600); do
    grep -q '^tcp ' "$out/sim.txt" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
line=$(grep -m1 '^tcp ' "$out/sim.txt") || { echo "module-sim did not start"; kill "$pid"; exit 1; }
port=${line##*:}
status=0
LD_LIBRARY_PATH=$lib "$bin/link_core" 127.0.0.1 "$port" >"$out/core.txt" 2>&1 || status=1
LD_LIBRARY_PATH=$lib "$bin/module_object" 127.0.0.1 "$port" 4 >"$out/object.txt" 2>&1 || status=1
# The module outlived both programs and stops cleanly when asked to.
kill -TERM "$pid" || { echo "module-sim ended early: $(cat "$out/sim.txt")"; status=1; }
wait "$pid" || { echo "module-sim exited with status $?"; status=1; }
pid=
exit $status
SCRIPT
for bin in "$work" "$work/examples"; do
    bash "$netns_run" bash "$work/run-examples.sh" "$module_sim" "$root$libdir" "$work" "$bin" ||
        { cat "$work/core.txt" "$work/object.txt"; fail "the examples ($bin) failed"; }
    [ "$(cat "$work/core.txt")" = "module 2: serial number 40F5849A" ] ||
        fail "link_core printed: $(cat "$work/core.txt")"
    [ "$(head -1 "$work/object.txt")" = "module 2: serial number 40F5849A" ] ||
        fail "module_object printed: $(cat "$work/object.txt")"
    [ "$(grep -c '^uptime [0-9]* (at [0-9]*)$' "$work/object.txt")" -ge 4 ] ||
        fail "module_object's stream: $(cat "$work/object.txt")"
done

dpkg_root -r libvorlixane-dev "$libpkg" updater >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -r"; }
left=$(find "$root" ! -type d ! -path "$root/var/*")
[ -z "$left" ] || fail "left behind by dpkg -r: $left"
echo PASS
