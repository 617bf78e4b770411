#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks it with
# lintian, installs it into a throwaway root and uses it from there: the tool
# prints its usage, man finds and renders its manual page, and bash completes
# its options.
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/quelto-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true
    failures=$((failures + 1))
  fi
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb="$work/out/quelto-setup_${version}_amd64.deb"
[ -f "$deb" ] || { echo "no $deb"; ls "$work/out"; exit 1; }

# Exactly the tool, its manual page, completion and Debian's documents.
check "package contents" "\
./usr/sbin/quelto-setup
./usr/share/bash-completion/completions/quelto-setup
./usr/share/doc/quelto-setup/changelog.gz
./usr/share/doc/quelto-setup/copyright
./usr/share/man/man8/quelto-setup.8.gz" \
  "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)"

# The library dependencies come from the binary, not from a hand-kept list.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libsqlite3-0 libssl3 libutf8proc2 libstdc++6; do
  [[ ", $depends," == *", $lib "* ]] || { echo "FAILED: Depends lacks $lib: $depends"; failures=$((failures + 1)); }
done

if lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1; then
  echo "ok: lintian reports no error"
else
  echo "FAILED: lintian"; cat "$work/lintian.log"; failures=$((failures + 1))
fi

# A throwaway root with its own dpkg database: the package installs with dpkg
# itself (its libraries are the host's, so their packages are not there).
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; exit 1; }
check "installed package" "install ok installed $version" \
  "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' quelto-setup)"

usage_first=$("$root/usr/sbin/quelto-setup" --help | head -n 1)
check "quelto-setup --help" "quelto-setup configures a Dedicated Quelto installation." "$usage_first"
set +e
"$root/usr/sbin/quelto-setup" --bogus 2>"$work/err"
status=$?
set -e
check "unknown argument exits 2" "2 unknown argument --bogus" "$status $(cat "$work/err")"

check "man -w quelto-setup" "$root/usr/share/man/man8/quelto-setup.8.gz" \
  "$(MANPATH="$root/usr/share/man" man -w quelto-setup)"
rendered=$(MANPATH="$root/usr/share/man" MANWIDTH=80 man --warnings quelto-setup 2>"$work/man.err")
check "man renders without warnings" "" "$(cat "$work/man.err")"
for section in SYNOPSIS OPTIONS ENVIRONMENT "EXIT STATUS" FILES EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || { echo "FAILED: no $section section"; failures=$((failures + 1)); }
done
# Every variable the tool reads is documented.
documented=0
for variable in $(grep -rhoE '"QUELTO_(SETUP_[A-Z_]+|[A-Z_]+_DIR|USER|GROUP|BIN|QGIS_SIDECAR|APACHE_TEMPLATES)"' \
  "$(dirname "$0")/../internal/setup" --include='*.cpp' --include='*.h' --exclude='*_test.cpp' |
  tr -d '"' | sort -u); do
  case $variable in QUELTO_QGIS_DATA_DIR) continue ;; esac # an application setting, not read
  grep -q "$variable" <<<"$rendered" || { echo "FAILED: manual lacks $variable"; failures=$((failures + 1)); }
  documented=$((documented + 1))
done
echo "ok: the manual names the $documented variables the tool reads"

completion="$root/usr/share/bash-completion/completions/quelto-setup"
complete_words() { # the words offered for the command line "$@" (last one being typed)
  bash --norc -c '
    . "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _quelto_setup
    printf "%s\n" "${COMPREPLY[@]}"' sh "$completion" "$@"
}
check "completes an option" "--container" "$(complete_words quelto-setup --co)"
check "offers each option once" "--container
--check
--plan
--help" "$(complete_words quelto-setup --non-interactive '')"
check "--plan and --check exclude each other" "--non-interactive
--container
--help" "$(complete_words quelto-setup --plan '')"
check "nothing after the help flag" "" "$(complete_words quelto-setup --help '')"
# bash-completion finds it where the package put it, by the command's name.
check "bash-completion loads it on demand" "complete -F _quelto_setup quelto-setup" \
  "$(bash --norc -c 'export XDG_DATA_DIRS="$1/usr/share"
    . /usr/share/bash-completion/bash_completion
    __load_completion quelto-setup && complete -p quelto-setup' sh "$root")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
