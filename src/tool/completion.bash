# SPDX-License-Identifier: MIT
# bash completion for kestro, unkestro and kestrocat (installed as
# share/bash-completion/completions/kestro, with the other two names as
# links to it). The option form: its options, the files to compress, and
# for -d, -t and -l (unkestro, kestrocat) the files that end in the suffix
# (.k, or -S's). The first form, kestro e|d IN OUT: the modes, and .k files
# as the input of d. Needs bash alone, not the bash-completion package.

_kestro_files() {
    # $1: a glob pattern the names must match, or empty for any file;
    # directories always, to go into.
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    if [[ -n $1 ]]; then
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!$1" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_kestro() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local name=${COMP_WORDS[0]##*/}
    COMPREPLY=()
    # The first form: a mode, then two files.
    if [[ $name == kestro ]]; then
        if ((COMP_CWORD == 1)) && [[ $cur != -* ]]; then
            COMPREPLY=($(compgen -W 'e d' -- "$cur"))
            return
        fi
        case ${COMP_WORDS[1]} in
            e | E) _kestro_files ''; return ;;
            d | D) if ((COMP_CWORD == 2)); then _kestro_files '*.k'; else _kestro_files ''; fi; return ;;
        esac
    fi
    case $prev in
        -S | --suffix | -T | --threads | --part-size) return ;;
        -o) _kestro_files ''; return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-z -d -c -o -k --rm -f -t -l -r -S -T -q -v -h -V -1 -9
            --compress --decompress --uncompress --stdout --keep --force --test --list --recursive
            --suffix= --threads= --sync --part-size= --quiet --verbose --fast --best --help --version' -- "$cur"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    local reading= suffix=.k i word
    [[ $name == unkestro || $name == kestrocat ]] && reading=1
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --) break ;;
            --decompress | --uncompress | --test | --list) reading=1 ;;
            --compress) reading= ;;
            --suffix=*) suffix=${word#--suffix=} ;;
            -S | --suffix) suffix=${COMP_WORDS[i+1]} ;;
            --*) ;;
            -*)
                # Short options grouped: the last of z and d counts.
                local letters=${word#-} j
                for ((j = 0; j < ${#letters}; j++)); do
                    case ${letters:j:1} in
                        d | t | l) reading=1 ;;
                        z) reading= ;;
                        S | T | o) break ;;
                    esac
                done
                ;;
        esac
    done
    if [[ -n $reading ]]; then _kestro_files "*$suffix"; else _kestro_files ''; fi
}

complete -F _kestro kestro unkestro kestrocat
