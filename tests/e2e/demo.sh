#!/usr/bin/env bash
# The tool's main job, shown for real: a Dedicated installation of the
# stand-in Quelto application in a throwaway Debian 12 machine with a real
# systemd (systemd-nspawn), Docker Engine, Apache and a Let's Encrypt
# certificate from a local ACME server (pebble). It ends with the setup
# summary and a fetch of the application through https://, then removes
# everything it started.
#
#   tests/e2e/demo.sh [--build-dir DIR]
#
# QUELTO_DEMO_SHELL=1 opens a root shell inside the machine before it is
# removed (exit the shell to finish).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "$here/../.." && pwd)/build
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$(cd "$2" && pwd); shift 2 ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done

# shellcheck source=lib.sh
source "$here/lib.sh"
[ "$(id -u)" -eq 0 ] || e2e_die "the demo machine needs root (sudo ./dev demo)"
[ -x "$build_dir/quelto-setup" ] || e2e_die "no quelto-setup in $build_dir (./dev build)"

say() { printf '\n==> %s\n' "$*"; }

e2e_init
trap e2e_teardown EXIT
trap 'exit 130' INT TERM

say "Preparing the machine's root file system (Debian 12 with systemd, Apache, Certbot)"
e2e_log "cache: $E2E_CACHE (the first run builds it with debootstrap, a later one reuses it)"
e2e_rootfs_tarball >/dev/null
e2e_take_locks

say "Starting the services the machine uses, all on 127.0.0.1"
e2e_start_host_services

say "Booting the machine and installing the Quelto package into it"
e2e_machine_prepare quelto-demo
e2e_machine_host_docker
e2e_install_app "$build_dir/tests/app/package"
e2e_install_tool "$build_dir/quelto-setup"
e2e_machine_boot
e2e_log "installed: /usr/bin/quelto, quelto.service, quelto-qgis.service, /usr/lib/quelto, /usr/share/quelto"
e2e_log "the machine resolves $E2E_HOSTNAME to 127.0.0.1 through the run's DNS and trusts pebble's certificates"

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
say "Running inside the machine, as root:"
cat <<EOF
    QUELTO_SETUP_HOSTNAME=$E2E_HOSTNAME \\
    QUELTO_SETUP_ADMIN_USERNAME=admin \\
    QUELTO_SETUP_ADMIN_PASSWORD=(12 random bytes, hex) \\
    QUELTO_SETUP_TLS_EMAIL=ops@$E2E_HOSTNAME \\
    QUELTO_SETUP_ACME_SERVER=$E2E_ACME_DIRECTORY \\
    QUELTO_SETUP_ACME_CA_BUNDLE=$E2E_ACME_CA_BUNDLE \\
    quelto-setup --non-interactive

EOF
status=0
e2e_in env "${E2E_ACME_ENV[@]}" QUELTO_SETUP_HOSTNAME="$E2E_HOSTNAME" QUELTO_SETUP_ADMIN_USERNAME=admin \
  QUELTO_SETUP_ADMIN_PASSWORD="$password" QUELTO_SETUP_TLS_EMAIL="ops@$E2E_HOSTNAME" \
  quelto-setup --non-interactive 8>&- 9>&- || status=$?
[ "$status" -eq 0 ] || e2e_die "quelto-setup exited with status $status"

say "What an operator sees afterwards"
e2e_in systemctl --no-pager --plain --no-legend list-units quelto.service quelto-qgis.service \
  apache2.service docker.service
echo
echo "\$ curl https://$E2E_HOSTNAME/"
e2e_in curl -fsS "https://$E2E_HOSTNAME/"
echo "(the certificate verified against pebble's root, trusted inside the machine)"

if [ -n "${QUELTO_DEMO_SHELL:-}" ]; then
  say "A root shell inside the machine; exit it to remove the machine"
  e2e_in_argv xterm
  "${E2E_IN_ARGV[@]}" bash -l 8>&- 9>&- || true
fi
say "Removing the machine and everything the demo started"
