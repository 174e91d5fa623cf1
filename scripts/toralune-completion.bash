# Bash completion for toralune. The options and their values are read from
# `toralune --help`, which the program prints from the option table its
# parser reads: nothing here lists them again.
_toralune() {
    local cur=${COMP_WORDS[COMP_CWORD]} help word
    help=$("${COMP_WORDS[0]}" --help 2>/dev/null) || return
    COMPREPLY=()
    if [[ $cur == --*=* ]]; then
        # "--emphasis=flagged|all|none": each value after the option's name.
        local name=${cur%%=*} values
        values=$(sed -n "s/^  \(-[a-zA-Z], \)\{0,1\} *$name=\([a-z0-9|]*\)\( .*\)\{0,1\}$/\2/p" <<<"$help")
        for word in ${values//|/ }; do
            [[ $name=$word == "$cur"* ]] && COMPREPLY+=("$name=$word")
        done
    elif [[ $cur == -* ]]; then
        local options
        options=$(sed -n 's/^  \(-[a-zA-Z], \)\{0,1\} *\(--[a-z-]*\).*/\2/p' <<<"$help")
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _toralune toralune
