#!/usr/bin/env bash
# Times clean builds of two commits side by side: each commit is cloned into a
# scratch directory and configured once; then each is built from clean ROUNDS
# times, alternating, so a busy machine weighs on both alike. Prints the wall
# and CPU (user + sys) seconds of every build and the median per commit.
#
#   bench/build_time.sh BEFORE [AFTER] [PRESET]   (AFTER: HEAD; PRESET: default)
# Environment:
#   QUELTO_BUILD_TIME_ROUNDS   builds per commit (2)
#   QUELTO_BUILD_TIME_JOBS     ninja -j (nproc)
#   QUELTO_BUILD_TIME_KEEP     keep the scratch clones when set
# Only the compile and link steps are timed (cmake --build), with no compiler
# cache: CMAKE_CXX_COMPILER_LAUNCHER is cleared. Nothing here is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -ge 1 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
before=$(git rev-parse --short "$1")
after=$(git rev-parse --short "${2:-HEAD}")
preset=${3:-default}
rounds=${QUELTO_BUILD_TIME_ROUNDS:-2}
jobs=${QUELTO_BUILD_TIME_JOBS:-$(nproc)}
[ -x /usr/bin/time ] || { echo "build_time.sh: /usr/bin/time (package time) is needed" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quelto-build-time.XXXXXX")
[ -n "${QUELTO_BUILD_TIME_KEEP:-}" ] || trap 'rm -rf "$scratch"' EXIT

for commit in "$before" "$after"; do
  git clone --quiet --no-checkout "$PWD" "$scratch/$commit"
  git -C "$scratch/$commit" checkout --quiet "$commit"
  (cd "$scratch/$commit" &&
    cmake --preset "$preset" -B build-time -DCMAKE_CXX_COMPILER_LAUNCHER= \
      -DCMAKE_C_COMPILER_LAUNCHER= >"$scratch/$commit.configure.log")
done

results="$scratch/results"
: >"$results"
for round in $(seq 1 "$rounds"); do
  for commit in "$before" "$after"; do
    dir="$scratch/$commit/build-time"
    ninja -C "$dir" -t clean >/dev/null
    /usr/bin/time -f '%e %U %S' -o "$scratch/time" \
      ninja -C "$dir" -j "$jobs" >"$scratch/$commit.build.log" 2>&1 ||
      { echo "build of $commit failed: $scratch/$commit.build.log" >&2; exit 1; }
    read -r wall user sys <"$scratch/time"
    echo "$commit $round $wall $user $sys" >>"$results"
    printf '%-10s round %s  wall %7.1f s  user %7.1f s  sys %6.1f s  cpu %7.1f s\n' \
      "$commit" "$round" "$wall" "$user" "$sys" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
  done
done

echo
echo "preset $preset, $jobs jobs, $rounds clean builds each (median):"
for commit in "$before" "$after"; do
  awk -v c="$commit" 'BEGIN { n = 0 } $1 == c { w[n] = $3; u[n] = $4; s[n] = $5; cpu[n] = $4 + $5; n++ }
    function median(a, n,   i, j, t) {
      for (i = 1; i < n; i++) for (j = i; j > 0 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[int(n / 2)] : (a[n / 2 - 1] + a[n / 2]) / 2
    }
    END { printf "%-10s wall %7.1f s  user %7.1f s  sys %6.1f s  cpu %7.1f s\n", c, median(w, n), median(u, n), median(s, n), median(cpu, n) }' "$results"
done
