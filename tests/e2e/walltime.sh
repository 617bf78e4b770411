#!/usr/bin/env bash
# How long a Dedicated run of quelto-setup takes outside its child processes:
# first installations in throwaway systemd machines (as in the demo), each
# followed by an unchanged rerun on the same machine, traced from the host with
# strace, then split by walltime.py into the time spent in the commands the
# tool ran and the time outside them; and as many untraced first installations
# and reruns, whose wall time is what the tracing costs beside the traced one.
# Prints the figures; asserts nothing.
#
#   tests/e2e/walltime.sh [--build-dir DIR] [--runs N] [--by-program]
#
# Each traced run traces the tool process alone (strace attached before it
# starts; its children run untraced at full speed). --by-program adds one run
# traced with its children, which names the programs but slows them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "$here/../.." && pwd)/build
runs=3
by_program=
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --by-program) by_program=1; shift ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done

# shellcheck source=lib.sh
source "$here/lib.sh"
[ "$(id -u)" -eq 0 ] || e2e_die "needs root"
e2e_need strace >/dev/null || e2e_die "strace is not installed"

e2e_init
trap e2e_teardown EXIT
trap 'exit 130' INT TERM
e2e_rootfs_tarball >/dev/null
e2e_take_locks
e2e_start_host_services

# The tool sees the PIDs of its machine, and so does the trace of the tool
# alone: clone's result and wait4's agree without translation, which would stop
# the tool after every system call that carries a PID. Only the run that names
# the programs needs the host's PIDs of the children.
TRACE=(-q -ttt -e 'trace=execve,clone,clone3,vfork,fork,wait4,exit_group')
# The trace of the tool alone also has its opens, each returned descriptor
# named (-y), for the count of its reads of quelto.env.
TRACE_ALONE=(-q -ttt -y -e 'trace=execve,clone,clone3,vfork,fork,wait4,exit_group,open,openat,openat2')

# trace_alone LOG OUT ANSWER...: quelto-setup --non-interactive in the booted
# machine with the answers, the tool process alone traced into LOG, its output
# in OUT; returns its exit status.
trace_alone() {
  local log=$1 out=$2 status=0
  shift 2
  # A shell in the machine stops itself; strace attaches to it; it then
  # becomes quelto-setup under the trace.
  "${E2E_IN_ARGV[@]}" sh -c 'kill -STOP $$; exec env "$@"' sh "$@" \
    quelto-setup --non-interactive >"$out" 2>&1 8>&- 9>&- &
  local ns=$! shell= i
  for ((i = 0; i < 200; i++)); do
    shell=$(cat /proc/"$ns"/task/*/children 2>/dev/null || true)
    shell=${shell%% *}
    [ -n "$shell" ] && grep -q '^State:.*T' "/proc/$shell/status" 2>/dev/null && break
    shell=
    sleep 0.05
  done
  [ -n "$shell" ] || e2e_die "the traced shell did not start"
  strace "${TRACE_ALONE[@]}" -o "$log" -p "$shell" 8>&- 9>&- &
  local tracer=$!
  for ((i = 0; i < 200; i++)); do
    grep -q "^TracerPid:[[:space:]]*$tracer\$" "/proc/$shell/status" && break
    sleep 0.05
  done
  # nsenter stops itself while its child is stopped (job control) and
  # resumes the child when it is continued itself.
  kill -CONT "$shell" "$ns"
  wait "$ns" || status=$?
  wait "$tracer" || true
  return "$status"
}

# require_success STATUS OUT: stops the measurement when a run failed.
require_success() {
  [ "$1" -eq 0 ] && return 0
  cat "$2"
  e2e_die "quelto-setup exited with status $1"
}

# traced_run N MODE: one first installation on a fresh machine; MODE "alone"
# (then an unchanged rerun on the same machine, traced the same way) or
# "children".
traced_run() {
  local n=$1 mode=$2 password status=0 log=$E2E_WORK/strace-$1.log
  e2e_machine_prepare "quelto-walltime-$n"
  e2e_machine_host_docker
  e2e_install_app "$build_dir/tests/app/package"
  e2e_install_tool "$build_dir/quelto-setup"
  e2e_machine_boot
  e2e_in_argv
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  local answers=("${E2E_ACME_ENV[@]}" QUELTO_SETUP_HOSTNAME="$E2E_HOSTNAME" QUELTO_SETUP_ADMIN_USERNAME=admin
    QUELTO_SETUP_ADMIN_PASSWORD="$password" QUELTO_SETUP_TLS_EMAIL="ops@$E2E_HOSTNAME")
  if [ "$mode" = children ]; then
    strace -f --seccomp-bpf --pidns-translation "${TRACE[@]}" -o "$log" "${E2E_IN_ARGV[@]}" env "${answers[@]}" \
      quelto-setup --non-interactive >"$E2E_WORK/run-$n.out" 2>&1 8>&- 9>&- || status=$?
  else
    trace_alone "$log" "$E2E_WORK/run-$n.out" "${answers[@]}" || status=$?
  fi
  require_success "$status" "$E2E_WORK/run-$n.out"
  echo "run $n (traced: $mode): first Dedicated installation, Docker present, images pulled, Certbot"
  /usr/bin/python3 "$here/walltime.py" "$log" | tee "$E2E_WORK/walltime-$n.txt"
  if [ "$mode" = alone ]; then
    traced+=("$(awk '/wall time:/ {print $(NF-1)}' "$E2E_WORK/walltime-$n.txt")")
    trace_alone "$log.rerun" "$E2E_WORK/run-$n-rerun.out" "${answers[@]}" || status=$?
    require_success "$status" "$E2E_WORK/run-$n-rerun.out"
    echo "run $n rerun (traced: alone): the same answers again on the installation, nothing to change"
    /usr/bin/python3 "$here/walltime.py" "$log.rerun" | tee "$E2E_WORK/walltime-$n-rerun.txt"
    traced_rerun+=("$(awk '/wall time:/ {print $(NF-1)}' "$E2E_WORK/walltime-$n-rerun.txt")")
    rerun_env_reads+=("$(awk '/quelto.env for reading:/ {print $NF}' "$E2E_WORK/walltime-$n-rerun.txt")")
  fi
  e2e_machine_down
}

# untraced_run N: the same first installation and rerun without strace; their
# wall times from the host, nsenter and env included (a few milliseconds).
untraced_run() {
  local n=$1 password status=0 begun ended
  e2e_machine_prepare "quelto-walltime-$n"
  e2e_machine_host_docker
  e2e_install_app "$build_dir/tests/app/package"
  e2e_install_tool "$build_dir/quelto-setup"
  e2e_machine_boot
  e2e_in_argv
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  local answers=("${E2E_ACME_ENV[@]}" QUELTO_SETUP_HOSTNAME="$E2E_HOSTNAME" QUELTO_SETUP_ADMIN_USERNAME=admin
    QUELTO_SETUP_ADMIN_PASSWORD="$password" QUELTO_SETUP_TLS_EMAIL="ops@$E2E_HOSTNAME")
  local what
  for what in first rerun; do
    begun=$(date +%s.%N)
    "${E2E_IN_ARGV[@]}" env "${answers[@]}" quelto-setup --non-interactive \
      >"$E2E_WORK/run-$n-$what.out" 2>&1 8>&- 9>&- || status=$?
    ended=$(date +%s.%N)
    require_success "$status" "$E2E_WORK/run-$n-$what.out"
    local t
    t=$(awk -v b="$begun" -v e="$ended" 'BEGIN {printf "%.2f", e - b}')
    if [ "$what" = first ]; then untraced+=("$t"); else untraced_rerun+=("$t"); fi
    echo "run $n (untraced): $what Dedicated run: wall time $t s"
  done
  e2e_machine_down
}

traced=() untraced=() traced_rerun=() untraced_rerun=() rerun_env_reads=()
# Traced and untraced runs take turns, so that a slow spell of the host falls
# on both.
for ((run = 1; run <= runs; run++)); do
  traced_run "$run" alone
  untraced_run $((runs + run))
done
[ -z "$by_program" ] || traced_run $((2 * runs + 1)) children
mean() { printf '%s\n' "$@" | awk '{s += $1} END {printf "%.2f", s / NR}'; }
echo "quelto-setup wall time, traced (the tool alone): ${traced[*]} s, mean $(mean "${traced[@]}") s"
echo "quelto-setup wall time, untraced:                ${untraced[*]} s, mean $(mean "${untraced[@]}") s"
echo "rerun wall time, traced (the tool alone):        ${traced_rerun[*]} s, mean $(mean "${traced_rerun[@]}") s"
echo "rerun wall time, untraced:                       ${untraced_rerun[*]} s, mean $(mean "${untraced_rerun[@]}") s"
echo "rerun opens of /etc/quelto/quelto.env for reading by the tool itself: ${rerun_env_reads[*]} (expected 1 each)"
