#!/usr/bin/env bash
# test_manpage.sh UPDATER MANPAGE_GZ SOURCE_DIR
# The manual page renders without a warning from man or groff, has the sections a user looks
# for, documents every option of the tool's usage texts with their words, and every
# environment variable the tool reads.
set -uo pipefail
updater=$1 page=$2 src=$3
source "$(dirname "$0")/usage_options.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export LC_ALL=C.UTF-8

MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed"
[ -s "$work/man.err" ] && { cat "$work/man.err"; fail "man --warnings"; }
zcat "$page" | groff -ww -man -z 2>"$work/groff.err" || fail "groff failed"
[ -s "$work/groff.err" ] && { cat "$work/groff.err"; fail "groff -ww"; }
# One long line per paragraph, so that texts are compared without line breaks.
zcat "$page" | groff -man -Tascii -rLL=5000n -P-cbou 2>/dev/null >"$work/wide.txt"
flat=$(tr -s ' \n\t' '   ' <"$work/wide.txt")

for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS RECOVERY "DEVICE ACCESS" \
    "JSON OUTPUT" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES TROUBLESHOOTING "REPORTING BUGS" \
    "SEE ALSO"; do
    grep -qx "$section" "$work/wide.txt" || fail "no section $section"
done

"$updater" -X 1 -h 2>"$work/usage.txt" >/dev/null || fail "Updater -X 1 -h"
usage_options <"$work/usage.txt" >"$work/options.txt"
[ "$(wc -l <"$work/options.txt")" -ge 25 ] || { cat "$work/options.txt"; fail "usage not parsed"; }
while IFS=$'\t' read -r heading description; do
    first=$(option_words "$heading" | cut -d' ' -f1)
    grep -qE -- "^ {7}${first}( |\$)" "$work/wide.txt" || fail "$heading has no entry"
    # The usage's defaults of -k and -u name none the tool has; the page gives the real ones.
    case $first in -k | -u) description=${description%% Default:*} ;; esac
    [[ $flat == *"$description"* ]] || fail "$heading is not described as the usage says: $description"
done <"$work/options.txt"
# entry OPTION: the page's entry of an option, on one line.
entry() { sed -n "/^ \{7\}$1 /,/^ \{7\}-/p" "$work/wide.txt" | head -n -1 | tr -s ' \n' '  '; }
url=$(grep -oE 'http://[^)]+/cgi/u' "$work/usage.txt" | head -1)
[ -n "$url" ] || fail "no default URL in the usage"
[[ $(entry -u) == *"Default: the URL of --http, $url."* ]] || fail "-u without its real default: $(entry -u)"
[[ $(entry -k) == *"Default: Updater.log."* ]] || fail "-k without its real default: $(entry -k)"

# The long options that the usage texts do not list.
for option in --json --version; do
    grep -qE -- "^ {7}${option}( |$)" "$work/wide.txt" || fail "$option has no entry"
done

# Every member the JSON document can hold is described under JSON OUTPUT.
json=$(sed -n '/^JSON OUTPUT$/,/^EXIT STATUS$/p' "$work/wide.txt")
members=$(grep -ohE '(doc|result|results|device|version)\["[a-z_]+"\]|\{"[a-z_]+", ' \
    "$src/app/JsonReport.cpp" | grep -oE '"[a-z_]+"' | tr -d '"' | sort -u)
[ "$(wc -w <<<"$members")" -ge 30 ] || fail "JSON members not found in the sources: $members"
for m in $members; do
    grep -qw -- "$m" <<<"$json" || fail "JSON OUTPUT does not describe the member $m"
done

# Environment variables the tool reads.
vars=$(grep -rhoE '"(UPDATER|CURL|SSL)_[A-Z_]+"' "$src"/{app,updater,store,server,recovery,devlib} \
    --include='*.cpp' | tr -d '"' | sort -u)
[ -n "$vars" ] || fail "no environment variables found in the sources"
environment=$(sed -n '/^ENVIRONMENT$/,/^FILES$/p' "$work/wide.txt")
for v in $vars; do
    grep -qw "$v" <<<"$environment" || fail "ENVIRONMENT does not describe $v"
    grep -q "\`$v\`" "$src/README.md" || fail "README does not describe $v"
done

# The examples a user needs.
for example in "Updater -U -d 40F5849A -f" "Updater -G -U -d 2181F0EE -r D272031D" \
    "Updater -U -t RECOVER -s /dev/ttyUSB0" "Updater -U -t RECOVER -s USB" "Updater --https -U"; do
    grep -qF -- "$example" "$work/wide.txt" || fail "no example $example"
done
echo PASS
