#!/usr/bin/env bash
# The provisioning playbook (docs/provisioning/quelto.yml) driven over SSH
# against a throwaway systemd machine, as an operator drives a server: the
# inventory points at the machine's sshd on 127.0.0.1, root logs in with a key
# made for the run, the answers come from a vault encrypted with ansible-vault
# and a password file of the run, and the playbook installs the Debian
# package built from this tree and runs a Dedicated installation (the host's
# Docker Engine, Apache, Certbot against pebble).
#
#   tests/e2e/provisioning.sh [--build-dir DIR] [--source-dir DIR]
#
# The runs: a first run installs; a rerun with the same vault changes
# nothing; check mode (--check --diff) with Raster Preview turned off in the
# vault reports the change through --plan and makes none; the next run
# applies it, and a run after that changes nothing. Every run is at -vvv and
# no password reaches its output.
# Exit status: 0 all passed, 1 a check failed, 77 the machine cannot run them
# (the reason is printed). Leaves nothing behind.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=$source_dir/build
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$(cd "$2" && pwd); shift 2 ;;
    --source-dir) source_dir=$(cd "$2" && pwd); shift 2 ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
playbook=$source_dir/docs/provisioning/quelto.yml

# shellcheck source=lib.sh
source "$here/lib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the end-to-end machine needs root"
reason=$(e2e_need systemd-nspawn debootstrap nsenter unshare flock dockerd docker docker-registry \
  pebble openssl curl ssh ssh-keygen ss ansible-playbook ansible-vault cpack dpkg-deb) || skip "$reason"
[ -x /bin/busybox ] || skip "busybox-static is not installed (/bin/busybox)"
[ -d /sys/fs/cgroup ] || skip "no cgroup file system: systemd cannot boot in a container here"
[ -f "$build_dir/CPackConfig.cmake" ] || e2e_die "no CPackConfig.cmake in $build_dir (configure it first)"
[ -x "$build_dir/quelto-setup" ] || e2e_die "no quelto-setup in $build_dir (build it first)"
package=$build_dir/tests/app/package
[ -x "$package/bin/quelto" ] || e2e_die "no stand-in application package in $package"

begin() {
  current=$1
  e2e_log "run $1: $2"
}

ADMIN_PASSWORD=$(canary admin)
VAULT_PASSWORD=$(canary vault)

unit_state() { e2e_in systemctl is-active "$1" 2>/dev/null || true; }
main_pid() { e2e_in systemctl show quelto -p MainPID --value; }
env_value() { e2e_in sh -c "grep -m1 '^$1=' /etc/quelto/quelto.env | cut -d= -f2-"; }
# What check mode may not change: the configuration and site files (names,
# modes, owners, bytes, link targets), the units and the sidecar container.
machine_state() {
  e2e_in sh -c 'tar -cf - /etc/quelto /etc/apache2/sites-available /etc/apache2/sites-enabled 2>/dev/null | sha256sum
    systemctl is-enabled quelto quelto-qgis; systemctl is-active quelto quelto-qgis apache2
    systemctl show quelto -p MainPID --value
    docker inspect -f "{{.Id}} {{.State.StartedAt}}" quelto-qgis' 2>&1
}

# The vault of the run: the secret answer and the answer the runs change.
write_vault() {
  local raster=$1
  umask 077
  cat >"$work/vault.yml" <<VAULT
quelto_admin_password: "$ADMIN_PASSWORD"
quelto_raster_preview: $raster
VAULT
  ansible-vault encrypt --vault-password-file "$work/vault-password" "$work/vault.yml" \
    >"$work/vault-encrypt.log" 2>&1 || { cat "$work/vault-encrypt.log"; e2e_die "ansible-vault encrypt failed"; }
  umask 022
}

# play NAME [ARG...]: the playbook at -vvv; output in $work/NAME.log.
play() {
  local name=$1
  shift
  e2e_log "ansible-playbook $* ($name)"
  ansible-playbook -vvv -i "$work/inventory" --vault-password-file "$work/vault-password" \
    -e "@$work/extra.json" "$@" "$playbook" >"$work/$name.log" 2>&1 8>&- 9>&-
  echo $? >"$work/$name.rc"
  grep -A1 '^PLAY RECAP' "$work/$name.log" | sed 's/^/    | /'
  # The tool's own lines, as the playbook shows them.
  grep -E '^ *"(Quelto|TLS|QGIS|Raster|Units|  change|quelto.env|No changes|[0-9]+ change)' \
    "$work/$name.log" | sed 's/^ */    | /' | head -n 40
}
recap() { grep -E '^machine +:' "$work/$1.log" | tr -s ' '; }
recap_has() { [[ " $(recap "$1") " == *" $2 "* ]] || { echo "    recap: $(recap "$1")"; return 1; }; }
rc() { cat "$work/$1.rc"; }

e2e_init
trap e2e_teardown EXIT
trap 'exit 130' INT TERM
work=$E2E_WORK/provisioning
mkdir -p "$work"
run_started=$(date +%s)
e2e_rootfs_tarball >/dev/null
e2e_take_locks
e2e_start_host_services

# The package the playbook installs, built by the project's CPack setup.
e2e_log "building the Debian package with cpack"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; e2e_die "cpack failed"; }
deb=$(ls "$work"/deb/quelto-setup_*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || e2e_die "cpack wrote no package"

e2e_machine_prepare quelto-e2e-ssh
e2e_machine_host_docker
e2e_install_app "$package"
e2e_machine_ssh
e2e_machine_boot
e2e_ssh_known_hosts "$work/known_hosts"

export HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PIPELINING=1 ANSIBLE_HOST_KEY_CHECKING=1
# A connection per task and no master left behind once a run ends.
export ANSIBLE_SSH_ARGS="-o ControlMaster=no -o ControlPath=none"
mkdir -p "$HOME"
cat >"$work/inventory" <<INVENTORY
[quelto]
machine ansible_host=127.0.0.1 ansible_port=$E2E_SSH_PORT ansible_user=root ansible_become=false ansible_python_interpreter=/usr/bin/python3 ansible_ssh_private_key_file=$E2E_SSH_KEY ansible_ssh_common_args='-o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes'
INVENTORY
umask 077
printf '%s\n' "$VAULT_PASSWORD" >"$work/vault-password"
umask 022
cat >"$work/extra.json" <<JSON
{
  "quelto_vault_file": "$work/vault.yml",
  "quelto_setup_deb": "$deb",
  "quelto_hostname": "$E2E_HOSTNAME",
  "quelto_tls_email": "ops@$E2E_HOSTNAME",
  "quelto_setup_extra_env": {
    "QUELTO_SETUP_ACME_SERVER": "$E2E_ACME_DIRECTORY",
    "QUELTO_SETUP_ACME_CA_BUNDLE": "$E2E_ACME_CA_BUNDLE"
  }
}
JSON

check "root logs in over SSH with the run's key only" \
  ssh -p "$E2E_SSH_PORT" -i "$E2E_SSH_KEY" -o UserKnownHostsFile="$work/known_hosts" \
  -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes root@127.0.0.1 true 8>&- 9>&-

write_vault true
check "the vault is encrypted" has "$work/vault.yml" '$ANSIBLE_VAULT;1.1;AES256'
check "the vault holds no password in the clear" lacks "$work/vault.yml" "$ADMIN_PASSWORD"

begin first "the first run installs"
play first
check "the play succeeded" equals "$(rc first)" 0
check "recap: something changed, nothing failed" \
  grep -qE '^machine +: ok=[0-9]+ +changed=[1-9][0-9]* +unreachable=0 +failed=0' "$work/first.log"
check "the package is installed" \
  equals "$(e2e_in dpkg-query -W -f='${Status}' quelto-setup)" "install ok installed"
check "the tool is the package's" e2e_in test -x /usr/sbin/quelto-setup
check "the summary is shown" has "$work/first.log" '"Quelto Dedicated setup complete."'
check "TLS is active" has "$work/first.log" '"TLS: active (certificate expires '
for u in quelto quelto-qgis apache2; do
  check "$u is active" equals "$(unit_state "$u")" active
done
check "https:// verifies and reaches the application" \
  equals "$(e2e_in curl -fsS "https://$E2E_HOSTNAME/")" "Quelto is running."
check "the answers file is gone" e2e_in test ! -e /root/.quelto-setup-answers
key=$(env_value QUELTO_SECRET_KEY)
check "a secret key was written" test ${#key} -ge 32

begin rerun "the same vault again"
pid_before=$(main_pid)
play rerun
check "the play succeeded" equals "$(rc rerun)" 0
check "recap: changed=0, failed=0" recap_has rerun "changed=0"
check "recap: nothing failed" recap_has rerun "failed=0"
check "the service kept its process" equals "$(main_pid)" "$pid_before"
check "the secret key is kept" equals "$(env_value QUELTO_SECRET_KEY)" "$key"

begin check-mode "Raster Preview off in the vault, in check mode"
write_vault false
state_before=$(machine_state)
play plan --check --diff
check "the play succeeded" equals "$(rc plan)" 0
check "recap: the run task would change" recap_has plan "changed=1"
check "recap: nothing failed" recap_has plan "failed=0"
check "the tool ran with --plan" grep -qE "'--non-interactive', '--plan'|\"--plan\"" "$work/plan.log"
check "the plan names Raster Preview's key" \
  grep -qE '"  change QUELTO_RASTER_PROCESSING_ENABLED: ' "$work/plan.log"
check "the plan names the restart" has "$work/plan.log" '"Units to restart: quelto"'
check "the plan counts its changes" grep -qE '"[0-9]+ changes?\."' "$work/plan.log"
check "nothing in /etc/quelto, the sites or the units changed" equals "$(machine_state)" "$state_before"
check "the sidecar still runs" equals "$(unit_state quelto-qgis)" active

begin apply "the next run applies the vault's change"
play apply
check "the play succeeded" equals "$(rc apply)" 0
check "recap: the configuration changed" \
  grep -qE '^machine +: ok=[0-9]+ +changed=[1-9][0-9]* +unreachable=0 +failed=0' "$work/apply.log"
check "quelto.env has Raster Preview off" \
  equals "$(env_value QUELTO_RASTER_PROCESSING_ENABLED)" false
check "summary: Raster Preview disabled" has "$work/apply.log" '"Raster Preview: disabled"'
# The application reads quelto.env when it starts: the plan's restart.
pid_after=$(main_pid)
check "the service was restarted" test "$pid_after" != "$pid_before" -a "$pid_after" != 0
check "quelto is active" equals "$(unit_state quelto)" active
check "https:// still verifies" equals "$(e2e_in curl -fsS "https://$E2E_HOSTNAME/")" "Quelto is running."
check "the secret key is kept" equals "$(env_value QUELTO_SECRET_KEY)" "$key"

begin settled "and a run after that"
play settled
check "the play succeeded" equals "$(rc settled)" 0
check "recap: changed=0" recap_has settled "changed=0"
check "recap: nothing failed" recap_has settled "failed=0"

begin secrets "no password in any output"
for log in first rerun plan apply settled; do
  check "the admin password is not in the $log run's output" lacks "$work/$log.log" "$ADMIN_PASSWORD"
  check "the vault password is not in the $log run's output" lacks "$work/$log.log" "$VAULT_PASSWORD"
  check "the secret key is not in the $log run's output" lacks "$work/$log.log" "$key"
  check "the $log run was verbose" has "$work/$log.log" "ESTABLISH SSH CONNECTION FOR USER: root"
done
check "the database really holds the administrator" \
  equals "$(e2e_in sqlite3 /var/lib/quelto/quelto.db 'SELECT username FROM users')" admin

e2e_machine_down
e2e_log "finished in $(($(date +%s) - run_started)) s: $passed checks passed, $failures failed"
for r in ${results[@]+"${results[@]}"}; do echo "$r"; done
[ "$failures" -eq 0 ]
