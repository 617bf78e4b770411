#!/usr/bin/env bash
# Times the tool side by side with its peers, in one run, with hyperfine:
#
#  1. The env file reader (bench/envfile_read) against node's dotenv (npm) and
#     Debian's python3-dotenv on one generated env file, each also on an empty
#     file (the runtime's start-up), with the ratios of the parse times.
#  2. A whole container-mode run of quelto-setup, and a rerun, against their
#     floors: an empty program, the same program loading the tool's shared
#     libraries, and the probe commands the run starts.
#
#   bench/compare.sh [BUILD_DIR]          (default: build; run as root)
# Environment:
#   QUELTO_BENCH_BASELINE_READER  another envfile_read (an older build, say),
#                                 timed beside this one
#   QUELTO_BENCH_MB               size of the generated file in MB (6.8);
#                                 python-dotenv reads its first tenth
#   QUELTO_BENCH_CACHE            where node's dotenv is installed
#                                 (~/.cache/quelto-bench)
# Needs hyperfine, node and npm, python3-dotenv (./dev bench installs them) and
# the npm registry the first time. Nothing here is asserted: it only prints.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
mb=${QUELTO_BENCH_MB:-6.8}
cache=${QUELTO_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quelto-bench}
dotenv_version=16.4.7
python=/usr/bin/python3 # Debian's, which has python3-dotenv

for tool in hyperfine node npm "$python" "$build/bench/envfile_read" "$build/quelto-setup"; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool not found" >&2; exit 1; }
done
"$python" -c 'import dotenv' 2>/dev/null || { echo "compare.sh: python3-dotenv missing" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "compare.sh: the container-mode run needs root" >&2; exit 1; }

if [ ! -f "$cache/node/node_modules/dotenv/package.json" ] ||
  [ "$(node -p "require('$cache/node/node_modules/dotenv/package.json').version")" != "$dotenv_version" ]; then
  mkdir -p "$cache/node"
  npm install --silent --no-audit --no-fund --prefix "$cache/node" "dotenv@$dotenv_version" >/dev/null
fi
dotenv_js="$cache/node/node_modules/dotenv"

work=$(mktemp -d "${TMPDIR:-/tmp}/quelto-bench.XXXXXX")
user="qbench-$$"
cleanup() {
  if getent passwd "$user" >/dev/null; then userdel "$user" || true; fi
  if getent group "$user" >/dev/null; then groupdel "$user" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# One file in the grammar all three readers share: distinct keys, comments,
# blank lines, export, single and double quotes, values with spaces and
# inline comments.
"$python" - "$work/bench.env" "$mb" <<'PY'
import random, sys
path, size = sys.argv[1], int(float(sys.argv[2]) * 1_000_000)
rng = random.Random(7)
out, n, i = [], 0, 0
while n < size:
    key = f"QUELTO_SETTING_{i}_VALUE"
    word = chr(97 + i % 26) * rng.randint(4, 60)
    kind = rng.randint(0, 9)
    if kind == 0:
        line = f"# comment line about {word}\n"
    elif kind == 1:
        line = "\n"
    elif kind == 2:
        line = f"export {key}={word}\n"
    elif kind == 3:
        line = f"{key}='single quoted {word}'\n"
    elif kind == 4:
        line = f'{key}="double quoted {word}"\n'
    elif kind == 5:
        line = f"{key}={word} # inline comment\n"
    else:
        line = f"{key}=/var/lib/quelto/{word}\n"
    out.append(line)
    n += len(line)
    i += 1
open(path, "w").write("".join(out))
PY
: >"$work/empty.env"
bytes=$(stat -c %s "$work/bench.env")

# python-dotenv's time grows with the square of the file (several minutes for
# the whole file), so it reads the first tenth of it, beside the two others.
head -c "$(($(stat -c %s "$work/bench.env") / 10))" "$work/bench.env" | sed '$d' >"$work/small.env"
small_bytes=$(stat -c %s "$work/small.env")

# Each reader prints the number of keys it read.
cat >"$work/parse.js" <<JS
const env = require("$dotenv_js").parse(require("fs").readFileSync(process.argv[2]));
console.log(Object.keys(env).length);
JS
cat >"$work/parse.py" <<'PY'
import sys, dotenv
print(len(dotenv.dotenv_values(sys.argv[1])))
PY

# The three must agree on what the files hold before their times mean anything.
for file in bench small; do
  ours=$("$build/bench/envfile_read" "$work/$file.env")
  node_keys=$(node "$work/parse.js" "$work/$file.env")
  if [ "$file" == small ]; then python_keys=$("$python" "$work/parse.py" "$work/$file.env"); else python_keys=$ours; fi
  echo "$file.env: $(stat -c %s "$work/$file.env") bytes; keys: this reader $ours, node dotenv $node_keys, python-dotenv $python_keys"
  [ "$ours" == "$node_keys" ] && [ "$ours" == "$python_keys" ] ||
    { echo "compare.sh: the readers disagree on $file.env" >&2; exit 1; }
done

readers() { # readers JSON FILE RUNS WITH_PYTHON
  local names=() commands=() args=() i
  names+=("reader") commands+=("$build/bench/envfile_read $2")
  if [ -n "${QUELTO_BENCH_BASELINE_READER:-}" ]; then
    names+=("baseline reader") commands+=("$QUELTO_BENCH_BASELINE_READER $2")
  fi
  names+=("node dotenv") commands+=("node $work/parse.js $2")
  if [ "$4" == yes ]; then names+=("python-dotenv") commands+=("$python $work/parse.py $2"); fi
  for i in "${!names[@]}"; do
    args+=(-n "${names[$i]}" "${commands[$i]}")
    args+=(-n "${names[$i]}, empty file" "${commands[$i]% *} $work/empty.env")
  done
  hyperfine -N --warmup 2 --runs "$3" --style basic --export-json "$1" "${args[@]}" >"$1.log"
}
readers "$work/reader.json" "$work/bench.env" 15 no
readers "$work/small.json" "$work/small.env" 5 yes

# A container-mode run in a scratch installation with a throwaway service user.
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$user"
sb="$work/sandbox"
mkdir -p "$sb"
setup_env="env QUELTO_CONFIG_DIR=$sb/etc QUELTO_DATA_DIR=$sb/data QUELTO_SHARE_DIR=$build/tests/app/package/share QUELTO_LIB_DIR=$sb/lib QUELTO_USER=$user QUELTO_GROUP=$user QUELTO_SETUP_HOSTNAME=quelto.example.org QUELTO_SETUP_ADMIN_USERNAME=admin QUELTO_SETUP_ADMIN_PASSWORD=bench-password-123"
run_cmd="$setup_env $build/quelto-setup --container --non-interactive"
$run_cmd >/dev/null # the rerun's starting point
hyperfine -N --warmup 3 --runs 30 --style basic --export-json "$work/run.json" -i \
  -n "container rerun" "$run_cmd" \
  -n "empty program" "$build/bench/empty_program" \
  -n "empty program, tool's libraries" "$build/bench/empty_linked" \
  -n "probe: systemctl cat quelto" "systemctl cat quelto" \
  -n "probe: systemctl cat quelto-qgis" "systemctl cat quelto-qgis" \
  -n "probe: docker inspect" "docker inspect -f {{.State.Running}} quelto-qgis" \
  >"$work/run.log"
# A first run: the scratch installation removed before each one.
hyperfine -N --warmup 3 --runs 30 --style basic --export-json "$work/first.json" \
  --prepare "rm -rf $sb/etc $sb/data" -n "container run" "$run_cmd" >"$work/first.log"
"$python" -c 'import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
a["results"] += b["results"]
json.dump(a, open(sys.argv[1], "w"))' "$work/run.json" "$work/first.json"

"$python" - "$work/reader.json" "$bytes" "$work/small.json" "$small_bytes" "$work/run.json" <<'PY'
import json, sys
def load(path):
    return {r["command"]: r for r in json.load(open(path))["results"]}
ms = lambda r: r["mean"] * 1000
sd = lambda r: r["stddev"] * 1000

for path, size in [(sys.argv[1], int(sys.argv[2])), (sys.argv[3], int(sys.argv[4]))]:
    reader = load(path)
    print(f"\nEnv file readers on {size / 1e6:.2f} MB (mean ± σ of whole processes; parse = minus "
          "the same program on an empty file)")
    parse = {}
    for name in ["reader", "baseline reader", "node dotenv", "python-dotenv"]:
        if name not in reader:
            continue
        full, empty = reader[name], reader[name + ", empty file"]
        parse[name] = ms(full) - ms(empty)
        print(f"  {name:16} {ms(full):9.1f} ± {sd(full):6.1f} ms   start-up {ms(empty):6.1f} ms   "
              f"parse {parse[name]:9.1f} ms   {size / 1e6 / (parse[name] / 1000):8.1f} MB/s")
    for name in ["baseline reader", "node dotenv", "python-dotenv"]:
        if name in parse:
            print(f"  parse time {name} / reader: {parse[name] / parse['reader']:7.1f}x"
                  f"   (whole process: {ms(reader[name]) / ms(reader['reader']):5.1f}x)")
run = load(sys.argv[5])

print("\nContainer-mode run (mean ± σ)")
for name, r in run.items():
    print(f"  {name:34} {ms(r):7.2f} ± {sd(r):5.2f} ms")
probes = [r for n, r in run.items() if n.startswith("probe:")]
linked = ms(run["empty program, tool's libraries"])
slowest = max(ms(p) for p in probes)
total = sum(ms(p) for p in probes)
floor = linked + slowest
print(f"  floor (tool's libraries + slowest probe): {floor:.2f} ms; "
      f"probes one after another: {total:.2f} ms")
for name in ["container run", "container rerun"]:
    print(f"  {name} / floor: {ms(run[name]) / floor:.2f}x")
PY
