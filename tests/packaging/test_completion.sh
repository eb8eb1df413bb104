#!/usr/bin/env bash
# test_completion.sh COMPLETION UPDATER
# The bash completion offers every option of the tool's usage texts, and the values of the
# options that take a known set.
set -uo pipefail
completion=$1 updater=$2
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
[[ $offered == *" --help "* ]] || fail "--help is not offered"

mkdir -p "$work/fw/old"
touch "$work/fw/1234.bird" "$work/fw/notes.txt"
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
-OVERRIDE |Updater -U -O
|Updater -d ''
|Updater -r 4
0 1 false true |Updater -m ''
$work/fw/1234.bird $work/fw/old |Updater -U -f $work/fw/
$work/fw/old |Updater -i $work/fw/
EOF
echo PASS
