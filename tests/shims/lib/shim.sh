# Shared part of the shims in tests/shims: each shim sources this file first.
# A shim stands in for a program this machine cannot run for real (systemd,
# a Docker engine ...) when a test puts tests/shims first on PATH.
#
# The protocol, common to every shim:
#   QUELTO_SHIM_STATE   a directory the test owns. Without it a shim keeps no
#                       state, logs nothing and only does its built-in part.
#   $STATE/calls.log    every call appends one line: the program name and its
#                       arguments, joined by single blanks.
#   $STATE/rules/PROG   optional replies for PROG, checked before the built-in
#                       behaviour, one rule a line (lines starting with # are
#                       skipped):  PATTERN<TAB>STATUS<TAB>OUTPUT
#                       PATTERN is a shell glob matched against the arguments
#                       joined by blanks; the first matching rule prints
#                       OUTPUT (printf %b: "\n" is a newline) and a newline
#                       on standard output, unless OUTPUT is empty, and
#                       exits with STATUS.
#
# After sourcing: $shim_name is the program name, $shim_args the joined
# arguments, $shim_state the state directory (may be empty).

shim_name=${0##*/}
IFS=' '
shim_args="$*"
shim_state=${QUELTO_SHIM_STATE:-}
shim_tab=$(printf '\t')

if [ -n "$shim_state" ]; then
  mkdir -p "$shim_state"
  printf '%s\n' "$shim_name${shim_args:+ $shim_args}" >>"$shim_state/calls.log"
  if [ -f "$shim_state/rules/$shim_name" ]; then
    while IFS="$shim_tab" read -r shim_pattern shim_status shim_output; do
      case $shim_pattern in '' | '#'*) continue ;; esac
      # shellcheck disable=SC2254 # the pattern is a glob on purpose
      case $shim_args in
        $shim_pattern)
          [ -n "$shim_output" ] && printf '%b\n' "$shim_output"
          exit "${shim_status:-0}"
          ;;
      esac
    done <"$shim_state/rules/$shim_name"
  fi
fi

# shim_has DIR NAME: whether the state holds the marker file DIR/NAME.
shim_has() {
  [ -n "$shim_state" ] && [ -e "$shim_state/$1/$2" ]
}

# shim_mark DIR NAME [CONTENT]: writes the marker file DIR/NAME.
shim_mark() {
  [ -n "$shim_state" ] || return 0
  mkdir -p "$shim_state/$1"
  printf '%s\n' "${3:-}" >"$shim_state/$1/$2"
}

# shim_unmark DIR NAME: removes the marker file DIR/NAME.
shim_unmark() {
  [ -n "$shim_state" ] || return 0
  rm -f "$shim_state/$1/$2"
}
