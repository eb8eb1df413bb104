#!/usr/bin/env bash
# test_udev_rules.sh RULES VENDOR_ID
# The udev rules parse (udevadm verify where the installed udev has it, and a syntax check of
# udev's rule grammar here), say why they are there, and, played against device events, tag
# exactly the family's modules, the maker's driver node and the i.MX RT boot ROM with uaccess,
# without opening anything to every user.
set -uo pipefail
rules=$1
vid=$(printf '%04x' "$(($2))")
fail() { echo "FAIL: $*"; exit 1; }

if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rules" || fail "udevadm verify"
fi
grep -q '^#.*uaccess' "$rules" || fail "no comment says why the uaccess tag is set"
grep -qiE 'MODE *= *"0?[0-7][0-7][2367]"' "$rules" && fail "a rule makes a node writable by everyone"

# The rules as lists of (key, operator, value); a syntax error names its line.
match_keys=" ACTION DEVPATH KERNEL KERNELS SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTRS TAGS "
either_keys=" ATTR ENV TAG "
assign_keys=" GOTO LABEL MODE GROUP OWNER SYMLINK RUN OPTIONS "
token_re='^[[:space:]]*([A-Z_]+)(\{([^}]+)\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*"([^"]*)"[[:space:]]*(,|$)'
rule_lines=() labels=" " gotos=""
n=0
while IFS= read -r line; do
    n=$((n + 1))
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    rest=$line tokens=""
    while [ -n "${rest//[[:space:]]/}" ]; do
        [[ $rest =~ $token_re ]] || fail "line $n: cannot parse at: $rest"
        key=${BASH_REMATCH[1]} attr=${BASH_REMATCH[3]} op=${BASH_REMATCH[4]} value=${BASH_REMATCH[5]}
        rest=${rest:${#BASH_REMATCH[0]}}
        if [[ $match_keys == *" $key "* ]]; then
            [[ $op == "==" || $op == "!=" ]] || fail "line $n: $key takes only == or !="
        elif [[ $assign_keys == *" $key "* ]]; then
            [[ $op != "==" && $op != "!=" ]] || fail "line $n: $key is assigned, not matched"
        elif [[ $either_keys != *" $key "* ]]; then
            fail "line $n: unknown key $key"
        fi
        case $key in
        ATTR | ATTRS | ENV) [ -n "$attr" ] || fail "line $n: $key needs {name}" ;;
        *) [ -z "$attr" ] || fail "line $n: $key takes no {name}" ;;
        esac
        [ "$key" = LABEL ] && labels+="$value "
        [ "$key" = GOTO ] && gotos+="$value "
        tokens+="$key${attr:+{$attr\}}"$'\x1f'"$op"$'\x1f'"$value"$'\x1e'
    done
    rule_lines+=("$tokens")
done <"$rules"
[ ${#rule_lines[@]} -gt 0 ] || fail "no rules"
for g in $gotos; do [[ $labels == *" $g "* ]] || fail "GOTO $g has no LABEL"; done

# udev's pattern: alternatives separated by "|", each a shell glob.
matches() {
    local alt IFS='|' -
    set -f
    for alt in $2; do
        # shellcheck disable=SC2053
        [[ $1 == $alt ]] && return 0
    done
    return 1
}

# tags KEY=VALUE...: the tags the rules give a device with these properties.
tags() {
    declare -A dev=()
    local kv
    for kv in "$@"; do dev[${kv%%=*}]=${kv#*=}; done
    local tags="" skip_to="" tokens token key op value ok
    for tokens in "${rule_lines[@]}"; do
        IFS=$'\x1e' read -ra list <<<"$tokens"
        if [ -n "$skip_to" ]; then
            [[ ${list[0]} == "LABEL"$'\x1f'"="$'\x1f'"$skip_to" ]] && skip_to=""
            continue
        fi
        ok=1
        for token in "${list[@]}"; do
            IFS=$'\x1f' read -r key op value <<<"$token"
            case $op in
            ==) [[ -v dev[$key] ]] && matches "${dev[$key]}" "$value" || ok=0 ;;
            !=) [[ -v dev[$key] ]] && matches "${dev[$key]}" "$value" && ok=0 ;;
            esac
        done
        [ $ok = 1 ] || continue
        for token in "${list[@]}"; do
            IFS=$'\x1f' read -r key op value <<<"$token"
            case "$key $op" in
            "TAG +=" | "TAG =") tags+="$value " ;;
            "GOTO =") skip_to=$value ;;
            esac
        done
        [ -n "$skip_to" ] && continue
    done
    echo "$tags"
}

usb() { # ACTION VENDOR PRODUCT
    tags ACTION="$1" SUBSYSTEM=usb ENV{DEVTYPE}=usb_device ATTR{idVendor}="$2" \
        ATTR{idProduct}="$3" ATTRS{idVendor}="$2" ATTRS{idProduct}="$3" KERNEL=1-1
}
hidraw() { # ACTION VENDOR PRODUCT
    tags ACTION="$1" SUBSYSTEM=hidraw KERNEL=hidraw0 ATTRS{idVendor}="$2" ATTRS{idProduct}="$3"
}
interface() { # the packet interface of a module has no node of its own
    tags ACTION=add SUBSYSTEM=usb ENV{DEVTYPE}=usb_interface ATTRS{idVendor}="$vid" \
        ATTRS{idProduct}=0001 KERNEL=1-1:1.0
}
# expectation | description | command
while IFS='|' read -r want what cmd; do
    got=$(eval "$cmd")
    if [ "$want" = uaccess ]; then
        [[ " $got " == *" uaccess "* ]] || fail "$what: not tagged uaccess ($got)"
    else
        [ -z "$got" ] || fail "$what: tagged $got"
    fi
done <<EOF
uaccess|a module plugged in|usb add $vid 0001
uaccess|the highest product id of the family|usb add $vid 7fff
uaccess|a module when the package re-triggers it|usb change $vid 00a4
none|a product id with bit 15 set|usb add $vid 8001
none|another vendor's device|usb add 1d6b 0002
none|a module unplugged|usb remove $vid 0001
none|the module's interface|interface
uaccess|the i.MX RT boot ROM on hidraw|hidraw add 1fc9 0130
uaccess|the i.MX RT boot ROM's USB node|usb add 1fc9 0130
none|another device of the boot ROM's vendor|usb add 1fc9 0135
none|another device of the boot ROM's vendor on hidraw|hidraw add 1fc9 0021
none|another vendor's HID device with the boot ROM's product id|hidraw add 1d50 0130
uaccess|the maker's kernel driver node|tags ACTION=add KERNEL=vorlixane.40F5849A
none|a serial port|tags ACTION=add SUBSYSTEM=tty KERNEL=ttyUSB0
EOF
echo PASS
