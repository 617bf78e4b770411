#!/usr/bin/env bash
# How long a Dedicated run of quelto-setup takes outside its child processes:
# a first installation in a throwaway systemd machine (as in the demo),
# traced from the host with strace (process calls only, so the commands it
# runs are barely slowed), then split by walltime.py into the time spent in
# the commands it ran and the time outside them. Prints the figures; asserts
# nothing.
#
#   tests/e2e/walltime.sh [--build-dir DIR] [--runs N]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "$here/../.." && pwd)/build
runs=1
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done

# shellcheck source=lib.sh
source "$here/lib.sh"
[ "$(id -u)" -eq 0 ] || e2e_die "needs root"
e2e_need strace >/dev/null || e2e_die "strace is not installed"

e2e_init
trap e2e_teardown EXIT
trap 'exit 130' INT TERM
e2e_take_locks
e2e_rootfs_tarball >/dev/null
e2e_make_ca
e2e_start_pebble
e2e_start_host_dockerd
e2e_start_registry
e2e_build_images

for ((run = 1; run <= runs; run++)); do
  e2e_machine_prepare "quelto-walltime-$run"
  e2e_machine_host_docker
  e2e_install_app "$build_dir/tests/app/package"
  e2e_install_tool "$build_dir/quelto-setup"
  e2e_machine_boot
  e2e_in_argv
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  status=0
  strace -f -q -ttt --pidns-translation --seccomp-bpf \
    -e trace=execve,clone,clone3,vfork,fork,wait4,exit_group -o "$E2E_WORK/strace-$run.log" \
    "${E2E_IN_ARGV[@]}" env QUELTO_SETUP_HOSTNAME="$E2E_HOSTNAME" QUELTO_SETUP_ADMIN_USERNAME=admin \
    QUELTO_SETUP_ADMIN_PASSWORD="$password" QUELTO_SETUP_TLS_EMAIL="ops@$E2E_HOSTNAME" \
    quelto-setup --non-interactive >"$E2E_WORK/run-$run.out" 2>&1 8>&- 9>&- || status=$?
  [ "$status" -eq 0 ] || {
    cat "$E2E_WORK/run-$run.out"
    e2e_die "quelto-setup exited with status $status"
  }
  echo "run $run: first Dedicated installation (Docker present, images pulled, Certbot, start)"
  /usr/bin/python3 "$here/walltime.py" "$E2E_WORK/strace-$run.log"
  e2e_machine_down
done
