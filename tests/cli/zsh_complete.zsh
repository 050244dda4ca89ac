# Prints, one a line, the candidates that zsh's completion system offers at
# the end of a typed command line, as an interactive zsh would on Tab.
#   zsh -f zsh_complete.zsh FUNCTION_DIR DUMP LINE
# FUNCTION_DIR holds the completion functions (such as _kestrum) to load.
# DUMP is the file where the first run keeps what compinit found, which the
# later runs read instead of every function file again (seconds each).
setopt extended_glob
zmodload zsh/zpty
dir=$1 dump=$2 typed=$3
setup=$(mktemp)
trap 'rm -f $setup' EXIT
# Sourced by the interactive shell, so that none of it is echoed as typed.
cat > $setup <<SETUP
unsetopt prompt_cr prompt_sp
unset zle_bracketed_paste
PS1=''
fpath=(${(q)dir} \$fpath)
autoload -Uz compinit
compinit -u -C -d ${(q)dump}
zstyle ':completion:*' insert-tab false
bindkey '^I' complete-word
# Every candidate offered on a line of its own, then a last line once the
# completion is over.
compadd() {
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then
    builtin compadd "\$@"
    return
  fi
  local -a found
  builtin compadd -A found "\$@"
  (( \$#found )) && print -rl -- "<cand>"\${^found[@]}"</cand>"
  builtin compadd "\$@"
}
comppostfuncs=(completion_over)
completion_over() { print -r -- "<over>"; exit }
SETUP
zpty shell zsh -f -i
zpty -w shell "source ${(q)setup}"
zpty -w -n shell "$typed"$'\t'
zpty -r -m shell output '*<over>*'
zpty -d shell
for line in ${(f)output}; do
  [[ $line == (#b)*'<cand>'(*)'</cand>'* ]] && print -r -- $match[1]
done
