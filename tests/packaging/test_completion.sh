#!/usr/bin/env bash
# test_completion.sh COMPLETION UPDATER VENDOR_ID
# The bash completion offers every option of the tool's usage texts and its long options, the
# values of the options that take a known set, the serial numbers of the store's device folders
# and of the family's USB modules, and the builds stored for the device the line names.
set -uo pipefail
completion=$1 updater=$2
vendor=$(printf '%04x' "$3")
source "$(dirname "$0")/usage_options.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

source "$completion" || fail "the completion does not load"
complete -p Updater | grep -q -- '-F _Updater' || fail "not registered for Updater"
# comp WORD...: what completing the last word offers, sorted, on one line.
comp() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _Updater 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' '
}

"$updater" -X 1 -h 2>"$work/usage.txt" >/dev/null || fail "Updater -X 1 -h"
offered=" $(comp Updater -)"
count=0
while IFS=$'\t' read -r heading _; do
    for option in $(option_words "$heading"); do
        count=$((count + 1))
        [[ $offered == *" $option "* ]] || fail "$option is not offered: $offered"
    done
done < <(usage_options <"$work/usage.txt")
[ $count -ge 25 ] || fail "usage not parsed"
for option in --help --json --version; do
    [[ $offered == *" $option "* ]] || fail "$option is not offered"
done

mkdir -p "$work/fw/old"
touch "$work/fw/1234.bird" "$work/fw/notes.txt"

# A store under the home folder and one given with -i, and USB devices as sysfs lists them:
# the family's (any product id up to 7fff), another vendor's, one of the family's vendor id
# beyond its product ids, and one without a serial number that is one.
mkdir -p "$work/home/.quenlo/updater/0012AB34" "$work/store/updater/notaserial" \
    "$work/store/updater/2181F0EE" "$work/store/updater/40F5849A/1299.bird"
touch "$work/store/updater/40F5849A/"{1234.bird,1300.bird,notes.txt,.settings}
touch "$work/store/updater/40F5849A0"
usb() { # NAME VENDOR PRODUCT SERIAL
    mkdir -p "$work/sys/$1"
    printf '%s\n' "$2" >"$work/sys/$1/idVendor"
    printf '%s\n' "$3" >"$work/sys/$1/idProduct"
    printf '%s\n' "$4" >"$work/sys/$1/serial"
}
usb 1-1 "$vendor" 0005 0BADBEEF
usb 1-2 "$vendor" 7fff 12345678
usb 1-3 1d6b 0002 0000:00:14.0
usb 1-4 "$vendor" 8001 0C0FFEE0
usb 1-5 "$vendor" 0007 notaserial
usb 1-6 "$vendor" 0005 0BADBEEF
mkdir -p "$work/sys/usb1"
_Updater_usb_devices=$work/sys
HOME=$work/home
store=$work/store
# expected | words
while IFS='|' read -r want words; do
    eval "set -- $words"
    got=$(comp "$@")
    [ "$got" = "$want" ] || fail "completing '$words' offers '$got', not '$want'"
done <<EOF
RECOVER TCPIP USB |Updater -D -t ''
TCPIP |Updater -D -t T
115200 |Updater -o 11
--help --http --https |Updater --h
--json |Updater -D --j
--jobs --json |Updater -U --j
--all |Updater -U --a
|Updater -D --a
1 2 4 8 |Updater -U --all --jobs ''
--version |Updater --v
-OVERRIDE |Updater -U -O
0012AB34 0BADBEEF 12345678 |Updater -d ''
0BADBEEF 12345678 2181F0EE 40F5849A |Updater -U -i $store -d ''
40F5849A |Updater -i $store -d 4
40F5849A |Updater -i=$store -d 40f
40F5849A |Updater -i $store -d = 4
0BADBEEF 12345678 2181F0EE 40F5849A |Updater -i $store -d =
-d=40F5849A |Updater -i $store -d=4
12345678 |Updater -r 1
-b |Updater -U -d -b
1234 1300 |Updater -U -i $store -d 40F5849A -b ''
1300 |Updater -U -i $store -d=0x40f5849a -b 13
|Updater -U -i $store -d 2181F0EE -b ''
|Updater -U -i $store -b ''
TCPIP |Updater -D -t = T
-t=TCPIP |Updater -D -t=T
0 1 false true |Updater -m ''
$work/fw/1234.bird $work/fw/old |Updater -U -f $work/fw/
$work/fw/old |Updater -i $work/fw/
EOF
echo PASS
