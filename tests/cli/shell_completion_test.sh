#!/usr/bin/env bash
# Completes kestrum command lines in zsh and in fish with the completion files
# kestrum installs for them, against a real archive, and checks that both
# offer the commands, options, files and item ids that the bash completion
# offers. Usage: shell_completion_test.sh KESTRUM ZSH_COMPLETION FISH_COMPLETION
set -uo pipefail
kestrum=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/functions" "$work/bin"
cp "$2" "$work/functions/_kestrum" || exit 1
fish_file=$(realpath "$3")
# The completions run `kestrum` by the name typed, from the PATH.
ln -s "$kestrum" "$work/bin/kestrum"
export PATH="$work/bin:$PATH"
cd "$work" || exit 1
mkdir -p arch "out dir" images
printf 'one' > "images/a b.iso"
printf 'two' > images/c.ISO
printf 'x' > images/notes.txt
kestrum --root "$work/arch" ingest "images/a b.iso" > /dev/null 2>&1 || exit 1
kestrum --root "$work/arch" ingest images/c.ISO > /dev/null 2>&1 || exit 1

# The candidates one a line, in one form for both shells: without zsh's
# quoting, fish's descriptions or a folder's final slash, and only the last
# part of a path (zsh shows no more); sorted, each once.
normalise() {
    sed -e 's/\t.*//' -e 's/\\\(.\)/\1/g' -e 's|/$||' -e 's|.*/||' | sed '/^$/d' | sort -u
}
complete_zsh() { zsh -f "$here/zsh_complete.zsh" "$work/functions" "$work/zcompdump" "kestrum $1"; }
complete_fish() {
    fish --no-config -c 'source $argv[1]; complete -C "kestrum $argv[2]"' "$fish_file" "$1"
}

failures=0
# Each case: the line typed after "kestrum " (completed at its end), then the
# candidates both shells must offer.
check() {
    local typed=$1
    shift
    local expected got shell
    expected=$(printf '%s\n' "$@" | sed '/^$/d' | sort -u)
    for shell in zsh fish; do
        got=$("complete_$shell" "$typed" | normalise)
        if [[ $got != "$expected" ]]; then
            echo "FAIL ($shell): kestrum $typed"
            echo "  expected: $(echo "$expected" | tr '\n' ' ')"
            echo "  got:      $(echo "$got" | tr '\n' ' ')"
            failures=$((failures + 1))
        fi
    done
}

check "" init ingest download list show verify rebuild remove import recover check prove keys drives write media where identify boot watch help
check "re" rebuild recover remove
check "--root arch v" verify
check "--" --root --help --version
check "--r" --root
check "--root ar" arch
check "ingest --" --root --help --split-mb --sums --sha256
check "import --" --root --help --split-mb
check "verify --" --root --help --all
check "drives --" --root --help --all
check "write --" --root --help --yes
check "media --" --root --help --name --category --all --dir
check "watch " add list remove check
check "watch --" --root --help --keep --fetch
check "where --root $work/arch " 1 2
check "write --root $work/arch " 1 2
check "boot --" --root --help --firmware --memory --headless --serial
check "boot --root $work/arch --firmware uefi " 1 2
check "list --j" --json
check "show 1 --" --root --help --json
check "ingest images/" "a b.iso" "c.ISO"
check "ingest --split-mb 500 images/c" "c.ISO"
check "ingest --split-mb " ""
check "--root $work/arch show " 1 2
check "show --root=$work/arch " 1 2
check "verify --root $work/arch " 1 2
check "rebuild --root $work/arch 2 o" "out dir"
check "import i" images
check "show --root $work/none " ""
check "drives " check
check "keys " add list remove
check "keys add i" images
check "help " init ingest download list show verify rebuild remove import recover check prove keys drives write media where identify boot watch help
check "help keys " add list remove

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all zsh and fish completion cases passed"
