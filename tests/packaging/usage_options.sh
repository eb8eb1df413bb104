# Sourced by the packaging tests. usage_options < USAGE_TEXT prints one line per option of the
# tool's usage texts: its heading ("-i <quenlo_directory>", "-H or -h"), a tab, and its
# description with the continuation lines joined and white space collapsed.
usage_options() {
    local line tag="" desc=""
    _usage_flush() {
        [ -n "$tag" ] && printf '%s\t%s\n' "$tag" "$(sed -E 's/ +/ /g; s/^ //; s/ $//' <<<"$desc")"
        tag="" desc=""
    }
    local head="^ {5}(-[^ ]+( or -[^ ]+)?( <[^>]*>| '[^']*')?) +- (.*)$"
    while IFS= read -r line; do
        if [[ $line =~ $head ]]; then
            _usage_flush
            tag=${BASH_REMATCH[1]} desc=${BASH_REMATCH[4]}
        elif [[ $line =~ ^\ {32}([^ ].*)$ ]]; then
            [ -n "$tag" ] && desc+=" ${BASH_REMATCH[1]}"
        elif [ -n "$line" ]; then
            _usage_flush
        fi
    done
    _usage_flush
}

# The option words of a heading: "-H or -h" gives -H and -h, "-i <dir>" gives -i.
option_words() {
    local words=($1)
    if [ "${words[1]:-}" = "or" ]; then echo "${words[0]} ${words[2]}"; else echo "${words[0]}"; fi
}
