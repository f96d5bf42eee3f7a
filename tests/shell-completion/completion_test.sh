#!/usr/bin/env bash
# Completes quorvelctl command lines with the installed completion files, as
# each shell would, and checks that every command of `quorvelctl --help`
# completes in each of them, and that every command and option the tool's
# table lists is in the manual page and in every completion file.
# Usage: completion_test.sh SOURCE_DIR QUORVELCTL
set -uo pipefail
source_dir=$1
quorvelctl=$2
completions=$source_dir/shell-completion
failures=0

words() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort | tr '\n' ' '; }

expect() {  # expect SHELL LINE WANT GOT, as sets of words
  if [[ $(words "$4") != "$(words "$3")" ]]; then
    echo "FAIL ($1) '$2': wanted '$3', got '$4'"
    failures=$((failures + 1))
  fi
}

bash_complete() {
  bash -c '
    source "$1"
    read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMPREPLY=()
    _quorvelctl
    echo "${COMPREPLY[*]}"' _ "$completions/bash/quorvelctl" "$1"
}

fish_complete() {
  command -v fish >/dev/null || return 0
  fish -c "source '$completions/fish/quorvelctl.fish'; complete -C '$1'" |
    cut -f1 | tr '\n' ' ' | sed 's/ $//'
}

# What a user types, and what each shell must offer.
cases=(
  "quorvelctl des|desktop"
  "quorvelctl desktop re|register"
  "quorvelctl desktop st|status"
  "quorvelctl scheme |add remove list"
  "quorvelctl scheme add --s|--sandboxed"
  "quorvelctl desktop register --sy|--system"
  "quorvelctl desktop export --da|--datadir="
  "quorvelctl ta|take"
)
for case in "${cases[@]}"; do
  line=${case%%|*}
  want=${case#*|}
  expect bash "$line" "$want" "$(bash_complete "$line")"
  if command -v fish >/dev/null; then
    got=$(fish_complete "$line")
    # fish offers "--datadir" for "--datadir=": both take a value.
    expect fish "$line" "${want%=}" "${got%=}"
  fi
done

# Every command the tool lists completes in every shell.
commands=$("$quorvelctl" --help | sed -n '/^Commands:/,/^$/p' |
  sed -n 's/^  \([a-z]\+\).*/\1/p' | sort -u)
[[ -n $commands ]] || { echo "FAIL: no commands in quorvelctl --help"; failures=$((failures + 1)); }
for command in $commands; do
  expect bash "quorvelctl ${command:0:3}" "$command" \
    "$(bash_complete "quorvelctl ${command:0:3}" | tr ' ' '\n' | grep -x "$command")"
  for file in zsh/_quorvelctl fish/quorvelctl.fish; do
    grep -q "\\b$command\\b" "$completions/$file" ||
      { echo "FAIL: $file does not offer '$command'"; failures=$((failures + 1)); }
  done
done

# Every command and sub-command, and every option of each, as the tool's
# own help lists them, is documented and offered. The help is made from the
# table that parses the command line, so a verb or option added there and
# forgotten here fails.
help=$("$quorvelctl" --help)
synopses=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z].*\)/\1/p' |
  sed 's/  .*//')
manual=$(sed 's/\\-/-/g; s/\\f[BIR]//g' "$source_dir/docs/quorvelctl.1")
[[ $(wc -l <<<"$synopses") -ge 9 ]] ||
  { echo "FAIL: too few commands in quorvelctl --help: $synopses"; failures=$((failures + 1)); }
while read -r synopsis; do
  verb=$(sed 's/ [A-Z[-].*//' <<<"$synopsis")
  grep -q "quorvelctl $verb\b" <<<"$manual" ||
    { echo "FAIL: quorvelctl.1 has no synopsis for '$verb'"; failures=$((failures + 1)); }
  for word in $verb $(grep -o -- '--[a-z-]*' <<<"$synopsis"); do
    grep -q -- "$word\b" <<<"$manual" ||
      { echo "FAIL: quorvelctl.1 does not mention '$word' of '$verb'"; failures=$((failures + 1)); }
    for file in bash/quorvelctl zsh/_quorvelctl fish/quorvelctl.fish; do
      # fish names a long option without its dashes (-l datadir).
      grep -q -- "${word#--}\b" "$completions/$file" ||
        { echo "FAIL: $file does not offer '$word' of '$verb'"; failures=$((failures + 1)); }
    done
  done
  # Each command answers --help with its own usage.
  "$quorvelctl" $verb --help | head -1 | grep -q "^Usage: quorvelctl $verb\b" ||
    { echo "FAIL: 'quorvelctl $verb --help' prints no usage of its own"; failures=$((failures + 1)); }
done <<<"$synopses"

if command -v zsh >/dev/null; then
  zsh -n "$completions/zsh/_quorvelctl" || { echo "FAIL: zsh cannot read _quorvelctl"; failures=$((failures + 1)); }
fi

[[ $failures -eq 0 ]] && echo "every completion offered what was wanted"
exit $((failures > 0))
