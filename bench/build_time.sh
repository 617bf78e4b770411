#!/usr/bin/env bash
# Times clean and incremental builds of two commits side by side: each commit
# is cloned into a scratch directory and configured once; then each is built
# from clean ROUNDS times, alternating, so a busy machine weighs on both alike.
# After each clean build, every file of QUELTO_BUILD_TIME_TOUCH is touched in
# turn and the rebuild it triggers is timed and its compile and link steps
# counted. Prints the wall and CPU (user + sys) seconds of every build and the
# median per commit.
#
#   bench/build_time.sh BEFORE [AFTER] [PRESET]   (AFTER: HEAD; PRESET: default)
# Environment:
#   QUELTO_BUILD_TIME_ROUNDS   builds per commit (2)
#   QUELTO_BUILD_TIME_JOBS     ninja -j (nproc)
#   QUELTO_BUILD_TIME_TOUCH    files touched one at a time after each clean build
#                              ("internal/base/err.h internal/setup/records.h
#                              internal/setup/summary.cpp"; empty: none)
#   QUELTO_BUILD_TIME_KEEP     keep the scratch clones when set
# Only the compile and link steps are timed (cmake --build), with no compiler
# cache: CMAKE_CXX_COMPILER_LAUNCHER is cleared. BEFORE and AFTER may name the
# same commit, which is then measured once per round. Nothing here is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -ge 1 ] || { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
before=$(git rev-parse --short "$1")
after=$(git rev-parse --short "${2:-HEAD}")
preset=${3:-default}
rounds=${QUELTO_BUILD_TIME_ROUNDS:-2}
jobs=${QUELTO_BUILD_TIME_JOBS:-$(nproc)}
touch_files=${QUELTO_BUILD_TIME_TOUCH-internal/base/err.h internal/setup/records.h internal/setup/summary.cpp}
[ -x /usr/bin/time ] || { echo "build_time.sh: /usr/bin/time (package time) is needed" >&2; exit 1; }

commits=("$before")
[ "$after" = "$before" ] || commits+=("$after")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quelto-build-time.XXXXXX")
[ -n "${QUELTO_BUILD_TIME_KEEP:-}" ] || trap 'rm -rf "$scratch"' EXIT

for commit in "${commits[@]}"; do
  git clone --quiet --no-checkout "$PWD" "$scratch/$commit"
  git -C "$scratch/$commit" checkout --quiet "$commit"
  (cd "$scratch/$commit" &&
    cmake --preset "$preset" -B build-time -DCMAKE_CXX_COMPILER_LAUNCHER= \
      -DCMAKE_C_COMPILER_LAUNCHER= >"$scratch/$commit.configure.log")
done

# timed_build COMMIT LOG: runs ninja in COMMIT's build directory; sets wall,
# user and sys.
timed_build() {
  local dir="$scratch/$1/build-time"
  /usr/bin/time -f '%e %U %S' -o "$scratch/time" \
    ninja -C "$dir" -j "$jobs" >"$2" 2>&1 ||
    { echo "build of $1 failed: $2" >&2; exit 1; }
  read -r wall user sys <"$scratch/time"
}

results="$scratch/results"
: >"$results"
for round in $(seq 1 "$rounds"); do
  for commit in "${commits[@]}"; do
    dir="$scratch/$commit/build-time"
    ninja -C "$dir" -t clean >/dev/null
    timed_build "$commit" "$scratch/$commit.build.log"
    echo "$commit clean $round $wall $user $sys" >>"$results"
    printf '%-10s round %s  clean                          wall %7.1f s  user %7.1f s  sys %6.1f s\n' \
      "$commit" "$round" "$wall" "$user" "$sys"
    for file in $touch_files; do
      [ -e "$scratch/$commit/$file" ] || { echo "$commit has no $file" >&2; exit 1; }
      touch "$scratch/$commit/$file"
      timed_build "$commit" "$scratch/$commit.incremental.log"
      # What the change made ninja do, by kind of step (the descriptions
      # CMake's Ninja generator gives its rules). Counted from the build
      # itself: ninja -n stops at the check of the globbed directories, which
      # CMake's build always runs first.
      compiles=$(grep -c '] Building CXX object\|] Building C object' \
        "$scratch/$commit.incremental.log" || true)
      links=$(grep -c '] Linking CXX' "$scratch/$commit.incremental.log" || true)
      echo "$commit $file $round $wall $user $sys $compiles $links" >>"$results"
      printf '%-10s round %s  %-30s wall %7.1f s  user %7.1f s  sys %6.1f s  %3d compiles %3d links\n' \
        "$commit" "$round" "$file" "$wall" "$user" "$sys" "$compiles" "$links"
    done
  done
done

echo
echo "preset $preset, $jobs jobs, $rounds rounds each (median):"
for commit in "${commits[@]}"; do
  for what in clean $touch_files; do
    awk -v c="$commit" -v k="$what" 'BEGIN { n = 0 }
      $1 == c && $2 == k { w[n] = $4; u[n] = $5; s[n] = $6; cpu[n] = $5 + $6; cc = $7; ll = $8; n++ }
      function median(a, n,   i, j, t) {
        for (i = 1; i < n; i++) for (j = i; j > 0 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[int(n / 2)] : (a[n / 2 - 1] + a[n / 2]) / 2
      }
      END {
        printf "%-10s %-30s wall %7.1f s  user %7.1f s  sys %6.1f s  cpu %7.1f s", c, k, median(w, n), median(u, n), median(s, n), median(cpu, n)
        if (k != "clean") printf "  %3d compiles %3d links", cc, ll
        printf "\n"
      }' "$results"
  done
done
