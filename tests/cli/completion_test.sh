#!/usr/bin/env bash
# Completes kestrum command lines with the installed-style completion script
# and checks the candidates. Usage: completion_test.sh KESTRUM COMPLETION_FILE
set -uo pipefail
kestrum=$1
source "$2"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p "arch" "out dir" "sub.iso" images
printf 'one' > "images/a b.iso"
printf 'two' > images/c.ISO
printf 'x' > images/notes.txt
"$kestrum" --root "$work/arch" ingest "images/a b.iso" > /dev/null 2>&1 || exit 1
"$kestrum" --root "$work/arch" ingest images/c.ISO > /dev/null 2>&1 || exit 1

# `complete -F` would be given the real completion functions of bash; calling
# the function with the words set up the same way is what bash does.
compopt() { :; }
failures=0
# Each case: the words typed (the last one is being completed, "" for a new
# word), then "::", then the candidates in the order compgen gives them.
check() {
    local -a words=()
    while [[ $1 != "::" ]]; do
        words+=("$1")
        shift
    done
    shift
    COMP_WORDS=("$kestrum" "${words[@]}")
    COMP_CWORD=${#words[@]}
    COMPREPLY=()
    _kestrum
    local got expected
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    expected=$(printf '%s\n' "$@" | sort)
    if [[ $got != "$expected" ]]; then
        echo "FAIL: kestrum ${words[*]}"
        echo "  expected: $(echo "$expected" | tr '\n' ' ')"
        echo "  got:      $(echo "$got" | tr '\n' ' ')"
        failures=$((failures + 1))
    fi
}

check "" :: init ingest download list show verify rebuild remove import recover check prove keys drives write media where identify boot watch help
check "re" :: rebuild recover remove
check "write" "--" :: --root --help --yes
check "boot" "--" :: --root --help --firmware --memory --headless --serial
check "boot" "--firmware" "" :: auto bios uefi
check "boot" "--root" "$work/arch" "--firmware" "uefi" "" :: 1 2
check "--root" "$work/arch" "write" "" :: 1 2
check "--root" "arch" "v" :: verify
check "--" :: --root --help --version
check "--r" :: --root
check "-" :: --root --help --version
check "--root" "ar" :: arch
check "--root" "=" "" :: "arch" "images" "out dir" "sub.iso"
check "ingest" "--" :: --root --help --split-mb --sums --sha256
check "list" "--j" :: --json
check "list" "--" :: --root --help --json --os --arch
check "show" "1" "--" :: --root --help --json
check "verify" "1" "--j" :: ""
check "ingest" "images/" :: "images/a b.iso" "images/c.ISO"
check "ingest" "s" :: "sub.iso"
check "ingest" "--split-mb" "500" "images/c" :: "images/c.ISO"
check "ingest" "--split-mb" "" :: ""
check "ingest" "images/c.ISO" "" :: ""
check "--root" "$work/arch" "show" "" :: 1 2
check "verify" "--root=$work/arch" "" :: ""
check "rebuild" "--root" "$work/arch" "2" "o" :: "out dir"
check "rebuild" "1" "--root" "$work/arch" "" :: "arch" "images" "out dir" "sub.iso"
check "verify" "1" "" :: ""
check "show" "--root" "$work/none" "" :: ""
check "download" "" :: ""
check "import" "--" :: --root --help --split-mb
check "import" "i" :: images
check "help" "" :: init ingest download list show verify rebuild remove import recover check prove keys drives write media where identify boot watch help
check "drives" "" :: check
check "help" "k" :: keys
check "watch" "" :: add list remove check
check "watch" "--" :: --root --help --keep --fetch
check "watch" "--keep" "" :: ""
check "--root" "$work/arch" "watch" "remove" "" :: ""
check "help" "keys" "" :: add list remove

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
