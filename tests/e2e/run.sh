#!/usr/bin/env bash
# End to end under a real systemd: the built quelto-setup installs the
# stand-in application into throwaway Debian machines (systemd-nspawn) as an
# operator would run it there, with the host's Docker Engine, Apache under
# its own unit and Certbot against pebble, which validates every challenge
# for real through the machine's Apache (its DNS is pebble-challtestsrv);
# then the Docker Engine installation itself from a local signed APT
# repository, inside a machine that claims Ubuntu 24.04.
#
#   tests/e2e/run.sh [--build-dir DIR] [--source-dir DIR] [--suite SUITE] [CASE...]
#
# SUITE: bookworm (Debian 12, the default, or E2E_SUITE) or trixie (Debian 13).
# Cases: first-run rerun rename interactive crash no-listen interrupt
# engine-install (the Dedicated cases, "dedicated"; rerun and rename need
# first-run, no-listen and interrupt need crash), then on a machine of their
# own acme-no-record acme-port80 acme-unreachable (what the preflight before
# Certbot names, "acme-preflight") and acme-hold acme-issue acme-renew
# (Certbot's runs and the failure record, "acme-certbot"; issue and renew
# need hold): all of them "acme", always in that order. All by default.
# Exit status: 0 all passed, 1 a check failed, 77 the machine cannot run them
# (the reason is printed). Leaves nothing behind: machines, mounts,
# containers, images, daemons, docker0, lock holders.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=$source_dir/build
cases=()
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$(cd "$2" && pwd); shift 2 ;;
    --source-dir) source_dir=$(cd "$2" && pwd); shift 2 ;;
    --suite) export E2E_SUITE=$2; shift 2 ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    dedicated) cases+=(first-run rerun rename interactive crash no-listen interrupt engine-install); shift ;;
    acme) cases+=(acme-no-record acme-port80 acme-unreachable acme-hold acme-issue acme-renew); shift ;;
    acme-preflight) cases+=(acme-no-record acme-port80 acme-unreachable); shift ;;
    acme-certbot) cases+=(acme-hold acme-issue acme-renew); shift ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(first-run rerun rename interactive crash no-listen interrupt
  engine-install acme-no-record acme-port80 acme-unreachable acme-hold acme-issue acme-renew)

# shellcheck source=lib.sh
source "$here/lib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the end-to-end machine needs root"
reason=$(e2e_need systemd-nspawn debootstrap nsenter unshare flock dockerd docker docker-registry \
  pebble pebble-challtestsrv openssl curl equivs-build apt-ftparchive gpg gpgconf /usr/bin/python3) || skip "$reason"
[ -x /bin/busybox ] || skip "busybox-static is not installed (/bin/busybox)"
[ -x "$build_dir/quelto-setup" ] || e2e_die "no quelto-setup in $build_dir (build it first)"
package=$build_dir/tests/app/package
[ -x "$package/bin/quelto" ] || e2e_die "no stand-in application package in $package"
[ -d /sys/fs/cgroup ] || skip "no cgroup file system: systemd cannot boot in a container here"

begin() {
  current=$1
  e2e_log "case $1: $2"
}

# run_setup NAME [VAR=VALUE...] -- ARGS: quelto-setup inside the machine with
# exactly these variables besides the ACME server's (E2E_ACME_ENV); output in $E2E_WORK/NAME.{out,err}, status in
# $E2E_WORK/NAME.rc.
run_setup() {
  local name=$1 vars=()
  shift
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  e2e_in env "${E2E_ACME_ENV[@]}" ${vars[@]+"${vars[@]}"} quelto-setup "$@" \
    >"$E2E_WORK/$name.out" 2>"$E2E_WORK/$name.err" 8>&- 9>&-
  echo $? >"$E2E_WORK/$name.rc"
  show_run "$name"
}

show_run() {
  local name=$1
  sed 's/^/    | /' "$E2E_WORK/$name.out"
  sed 's/^/    ! /' "$E2E_WORK/$name.err"
  echo "    exit status $(cat "$E2E_WORK/$name.rc")"
}

rc() { cat "$E2E_WORK/$1.rc"; }
env_value() { e2e_in sh -c "grep -m1 '^$1=' /etc/quelto/quelto.env | cut -d= -f2-"; }
unit_state() { e2e_in systemctl is-active "$1" 2>/dev/null || true; }

ADMIN_PASSWORD=$(canary admin)
SMTP_PASSWORD=$(canary smtp)
GOOGLE_SECRET=$(canary google)

# A later failed start brings new ones; the first set must not reach its
# report either.
ADMIN_PASSWORD_2=$(canary admin2)
SMTP_PASSWORD_2=$(canary smtp2)
GOOGLE_SECRET_2=$(canary google2)

answers_first_run=(
  QUELTO_SETUP_HOSTNAME=$E2E_HOSTNAME
  QUELTO_SETUP_ADMIN_USERNAME=admin
  QUELTO_SETUP_ADMIN_PASSWORD=$ADMIN_PASSWORD
  QUELTO_SETUP_TLS_EMAIL=ops@$E2E_HOSTNAME
)
# The failed starts also carry mail and Google Drive secrets, so the journal
# excerpt has every kind of secret to redact. A provisioning system reruns
# with the same variables.
answers_with_secrets=(
  "${answers_first_run[@]}"
  QUELTO_SETUP_SMTP=1
  QUELTO_SETUP_SMTP_HOST=smtp.$E2E_HOSTNAME
  QUELTO_SETUP_SMTP_USERNAME=mailer
  QUELTO_SETUP_SMTP_PASSWORD=$SMTP_PASSWORD
  QUELTO_SETUP_SMTP_FROM=quelto@$E2E_HOSTNAME
  QUELTO_SETUP_GOOGLE=1
  QUELTO_SETUP_GOOGLE_CLIENT_ID=e2e-client.apps.example
  QUELTO_SETUP_GOOGLE_CLIENT_SECRET=$GOOGLE_SECRET
)

# The same answers with the second set of canaries.
answers_with_new_secrets=()
for a in "${answers_with_secrets[@]}"; do
  case $a in
    QUELTO_SETUP_ADMIN_PASSWORD=*) a=QUELTO_SETUP_ADMIN_PASSWORD=$ADMIN_PASSWORD_2 ;;
    QUELTO_SETUP_SMTP_PASSWORD=*) a=QUELTO_SETUP_SMTP_PASSWORD=$SMTP_PASSWORD_2 ;;
    QUELTO_SETUP_GOOGLE_CLIENT_SECRET=*) a=QUELTO_SETUP_GOOGLE_CLIENT_SECRET=$GOOGLE_SECRET_2 ;;
  esac
  answers_with_new_secrets+=("$a")
done

main_pid() { e2e_in systemctl show quelto -p MainPID --value; }
# The configuration and site files with their modes, owners, times and link
# targets, as one checksum.
config_tree() {
  e2e_in sh -c 'tar -cf - /etc/quelto /etc/apache2/sites-available /etc/apache2/sites-enabled 2>/dev/null | sha256sum'
}
# One variable of a process's environment inside the machine.
process_env() { e2e_in sh -c "tr '\\0' '\\n' </proc/$1/environ | grep -m1 '^$2=' | cut -d= -f2-"; }

# The checks an operator makes on a started installation; with a second
# argument "no-sidecar", one installed with Raster Preview off.
check_started_installation() {
  local name=$1 sidecar=yes units="quelto quelto-qgis apache2"
  if [ "${2:-}" = no-sidecar ]; then
    sidecar=
    units="quelto apache2"
  fi
  check "exit status 0" equals "$(rc "$name")" 0
  check "summary headline" has "$E2E_WORK/$name.out" "Quelto Dedicated setup complete."
  check "summary: URL" has "$E2E_WORK/$name.out" "URL: https://$E2E_HOSTNAME"
  check "summary: started" has "$E2E_WORK/$name.out" "Quelto: running"
  check "summary: GDAL version line" has "$E2E_WORK/$name.out" "GDAL: GDAL 3.13.3, released 2026/05/04"
  if [ -n "$sidecar" ]; then
    check "summary: QGIS started" has "$E2E_WORK/$name.out" "QGIS Server: running"
    check "summary: Raster Preview" has "$E2E_WORK/$name.out" "Raster Preview: enabled"
  else
    check "summary: Raster Preview off" has "$E2E_WORK/$name.out" "Raster Preview: disabled"
  fi
  check "summary: Apache" has "$E2E_WORK/$name.out" "Apache: configured"
  check "summary: TLS active" has "$E2E_WORK/$name.out" "TLS: active"
  check "no warnings" lacks "$E2E_WORK/$name.out" "Warnings:"
  check "the password never shown" lacks "$E2E_WORK/$name.out" "$ADMIN_PASSWORD"
  check "the password never shown (errors)" lacks "$E2E_WORK/$name.err" "$ADMIN_PASSWORD"
  local u
  for u in $units; do
    check "$u is active" equals "$(unit_state "$u")" active
    check "$u is enabled" equals "$(e2e_in systemctl is-enabled "$u" 2>/dev/null)" enabled
  done
  check "administrator in the application's database" \
    equals "$(e2e_in sqlite3 /var/lib/quelto/quelto.db 'SELECT username, is_admin FROM users')" "admin|1"
  check "bootstrap keys removed from quelto.env" \
    equals "$(e2e_in grep -c '^QUELTO_BOOTSTRAP_ADMIN_' /etc/quelto/quelto.env)" 0
  check "quelto.env mode and owner" \
    equals "$(e2e_in stat -c '%a %U:%G' /etc/quelto/quelto.env)" "640 quelto:quelto"
  check "service user in the docker group" e2e_in sh -c 'id -nG quelto | tr " " "\n" | grep -qx docker'
  check "https:// verifies and reaches the application" \
    equals "$(e2e_in curl -fsS "https://$E2E_HOSTNAME/")" "Quelto is running."
  check "http:// redirects" \
    equals "$(e2e_in curl -sS -o /dev/null -w '%{http_code}' "http://$E2E_HOSTNAME/")" 301
  [ -n "$sidecar" ] || return 0
  check "sidecar published on 127.0.0.1 only" equals \
    "$(e2e_in docker inspect -f '{{range $p, $c := .HostConfig.PortBindings}}{{$p}}={{(index $c 0).HostIp}}:{{(index $c 0).HostPort}};{{end}}' quelto-qgis)" \
    "80/tcp=127.0.0.1:8090;"
  check "sidecar mounts /data read-only" equals \
    "$(e2e_in docker inspect -f '{{range .Mounts}}{{.Destination}} rw={{.RW}};{{end}}' quelto-qgis)" \
    "/data rw=false;"
  check "sidecar answers on loopback" e2e_in curl -fsS -o /dev/null http://127.0.0.1:8090/ows/
}

# --- machines ----------------------------------------------------------------

# host_docker_machine NAME: a fresh machine with the host's engine and the
# application package, booted.
host_docker_machine() {
  e2e_machine_prepare "$1"
  e2e_machine_host_docker
  e2e_install_app "$package"
  e2e_install_tool "$build_dir/quelto-setup"
  e2e_machine_boot
}

# unit_environment_from_env_file: a unit drop-in that has systemd read
# quelto.env too, so what a started process was given shows in
# /proc/PID/environ (the application itself reads the file on its own).
unit_environment_from_env_file() {
  e2e_in mkdir -p /etc/systemd/system/quelto.service.d
  printf '[Service]\nEnvironmentFile=-/etc/quelto/quelto.env\n' \
    >"$E2E_ROOT/etc/systemd/system/quelto.service.d/e2e-environ.conf"
  e2e_in systemctl daemon-reload
}

# with_failure MODE: a unit drop-in, as an operator's broken override would be.
with_failure() {
  if [ -z "$1" ]; then
    e2e_in rm -rf /etc/systemd/system/quelto.service.d
  else
    e2e_in mkdir -p /etc/systemd/system/quelto.service.d
    printf '[Service]\nEnvironment=QUELTO_STANDIN_FAIL=%s\n' "$1" \
      >"$E2E_ROOT/etc/systemd/system/quelto.service.d/e2e-failure.conf"
  fi
  e2e_in systemctl daemon-reload
}

# The last restart counter systemd logged in the journal text on stdin.
restart_counter() { sed -n 's/.*restart counter is at \([0-9]*\)\..*/\1/p' | tail -n 1; }

# The lines of a failure report after "See:" and its advice, which are the
# journal excerpt.
# The report's journal lines: after the advice, up to the "Details: PATH"
# line that names the run's log.
journal_excerpt() {
  sed -n '/^journalctl -u quelto -n 50 --no-pager$/,$p' "$1" | tail -n +3 | sed '/^Details: /d'
}

wanted() {
  local c
  for c in "${cases[@]}"; do [ "$c" = "$1" ] && return 0; done
  return 1
}

# --- the cases -----------------------------------------------------------------

case_first_run() {
  begin first-run "non-interactive first installation, Let's Encrypt, Raster Preview on"
  local issued_before orders_before
  issued_before=$(e2e_pebble_issued)
  orders_before=$(e2e_pebble_orders)
  unit_environment_from_env_file
  run_setup first "${answers_first_run[@]}" -- --non-interactive
  check_started_installation first
  check "no detection notice on a fresh host" lacks "$E2E_WORK/first.out" "installation detected"
  check "progress lines in order" in_order "$E2E_WORK/first.out" "Checking Docker..." \
    "Validating Quelto configuration..." "Starting Quelto..." "Verifying installation..."
  check "the GDAL image was pulled" has "$E2E_WORK/first.out" "Pulling GDAL image..."
  # The issuance, then the renewal's dry run (a staging certificate that
  # Certbot does not keep).
  check "the renewal was proven" has "$E2E_WORK/first.out" "Checking certificate renewal..."
  check "one certificate issued, one dry-run renewal" equals "$(e2e_pebble_issued)" $((issued_before + 2))
  check "two orders: the certificate's, the dry run's" equals "$(e2e_pebble_orders)" $((orders_before + 2))
  check "the TLS line names the expiry" has "$E2E_WORK/first.out" "TLS: active (certificate expires "
  check_doctor
}

# What --check and --plan may not change: the configuration, the sites and
# the data directory (names, types, modes, owners, times, link targets,
# bytes), the units (enabled, active, their processes) and the sidecar
# container.
doctor_state() {
  e2e_in sh -c 'for d in /etc/quelto /etc/apache2/sites-available /etc/apache2/sites-enabled /var/lib/quelto; do
        find "$d" -printf "%p %y %m %u:%g %T@ %l\n"; find "$d" -type f -exec sha256sum {} +
      done | sort
    systemctl is-enabled quelto quelto-qgis apache2; systemctl is-active quelto quelto-qgis apache2 docker
    systemctl show quelto quelto-qgis apache2 -p MainPID -p ActiveEnterTimestamp
    docker inspect -f "{{.Id}} {{.State.StartedAt}}" quelto-qgis' 2>&1
}

# A certificate for the host name that expired in 2020 (openssl req cannot
# back-date one; openssl ca can): $E2E_WORK/expired/{cert,key}.pem.
expired_certificate() {
  local d=$E2E_WORK/expired
  mkdir -p "$d"
  : >"$d/index.txt"
  echo 01 >"$d/serial"
  cat >"$d/ca.cnf" <<CNF
[ca]
default_ca = expired
[expired]
database = $d/index.txt
new_certs_dir = $d
serial = $d/serial
default_md = sha256
policy = anything
copy_extensions = copy
[anything]
commonName = supplied
CNF
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$E2E_HOSTNAME" \
    -addext "subjectAltName=DNS:$E2E_HOSTNAME" -keyout "$d/key.pem" -out "$d/req.csr" >/dev/null 2>&1 &&
    openssl ca -batch -config "$d/ca.cnf" -selfsign -keyfile "$d/key.pem" -in "$d/req.csr" \
      -startdate 20200101000000Z -enddate 20200201000000Z -out "$d/cert.pem" >"$d/ca.log" 2>&1
}

# served_certificate save|expire|restore: the files the HTTPS site names (the
# targets of Certbot's live links), saved beside, replaced by the expired
# pair, and put back. Apache keeps what it loaded: it is not reloaded.
served_certificate() {
  local live=/etc/letsencrypt/live/$E2E_HOSTNAME f target
  for f in cert fullchain privkey; do
    target=$(e2e_in readlink -f "$live/$f.pem")
    case $1 in
      save) e2e_in cp -a "$target" "$target.e2e-saved" ;;
      expire)
        if [ "$f" = privkey ]; then
          cat "$E2E_WORK/expired/key.pem" >"$E2E_ROOT$target"
        else
          cat "$E2E_WORK/expired/cert.pem" >"$E2E_ROOT$target"
        fi
        ;;
      restore) e2e_in mv -f "$target.e2e-saved" "$target" ;;
    esac
  done
}

# sidecar_published_on_all: the sidecar container recreated with its port
# published on 0.0.0.0 (same image, name and data mount).
sidecar_published_on_all() {
  local image
  image=$(e2e_in docker inspect -f '{{.Config.Image}}' quelto-qgis)
  e2e_in docker rm -f quelto-qgis >/dev/null &&
    e2e_in docker run -d --name quelto-qgis -p 0.0.0.0:8090:80 -v /var/lib/quelto/qgis:/data:ro \
      "$image" >/dev/null
}

# A sqlite3 child inside the machine holding an exclusive transaction on the
# application's database until db_unlock; db_lock returns once sqlite3 said
# the transaction is held.
db_lock() {
  local E2E_IN_ARGV line=
  e2e_in_argv
  coproc DBLOCK { "${E2E_IN_ARGV[@]}" stdbuf -oL sqlite3 /var/lib/quelto/quelto.db 2>&1 8>&- 9>&-; }
  printf "BEGIN EXCLUSIVE;\nSELECT 'held';\n" >&"${DBLOCK[1]}"
  read -r -t 60 line <&"${DBLOCK[0]}" || true
  [ "$line" = held ] || { echo "    sqlite3 said: $line"; return 1; }
}
db_unlock() {
  local pid=$DBLOCK_PID in=${DBLOCK[1]} out=${DBLOCK[0]}
  printf 'ROLLBACK;\n.quit\n' >&"$in"
  eval "exec $in>&- $out<&-"
  wait "$pid" 2>/dev/null || true
}

# --check on the installation the first run made: all ok, then one thing
# broken at a time (and put back) fails its own line with exit status 1.
check_doctor() {
  local before
  before=$(doctor_state)
  run_setup check_ok -- --check
  check "--check exits 0 on the new installation" equals "$(rc check_ok)" 0
  check "--check: no check failed" has "$E2E_WORK/check_ok.out" ", 0 failed"
  check "--check: the unit is ok" has "$E2E_WORK/check_ok.out" "ok       quelto unit: enabled, active"
  check "--check: the TLS certificate is ok" has "$E2E_WORK/check_ok.out" "ok       TLS host name: covers $E2E_HOSTNAME"
  check "--check: the sidecar is ok" has "$E2E_WORK/check_ok.out" "ok       QGIS ports: published on 127.0.0.1 only"
  check "--check changed nothing in /etc/quelto or the units" equals "$(doctor_state)" "$before"

  e2e_in systemctl stop quelto
  run_setup check_stopped -- --check
  e2e_in systemctl start quelto
  check "--check exits 1 with the unit stopped" equals "$(rc check_stopped)" 1
  check "--check: the stopped unit fails" has "$E2E_WORK/check_stopped.out" "failed   quelto unit: enabled, inactive"
  check "--check: nothing listens" has "$E2E_WORK/check_stopped.out" "failed   listen address: nothing listens on 127.0.0.1:8080"

  e2e_in a2dissite quelto >/dev/null
  run_setup check_nosite -- --check
  e2e_in a2ensite quelto >/dev/null
  check "--check exits 1 with the site disabled" equals "$(rc check_nosite)" 1
  check "--check: the disabled site fails" has "$E2E_WORK/check_nosite.out" "failed   Apache sites: site quelto is not enabled"
  check "--check: the service was back" has "$E2E_WORK/check_nosite.out" "ok       quelto unit: enabled, active"

  check "an expired certificate for the name" expired_certificate
  served_certificate save
  served_certificate expire
  run_setup check_expired -- --check
  served_certificate restore
  check "--check exits 1 with the certificate expired" equals "$(rc check_expired)" 1
  check "--check: the expiry fails" has "$E2E_WORK/check_expired.out" "failed   TLS expiry: expired on 2020-02-01"
  check "--check: the pair itself is fine" has "$E2E_WORK/check_expired.out" "ok       TLS certificate: "

  check "the sidecar recreated on 0.0.0.0" sidecar_published_on_all
  run_setup check_wildcard -- --check
  e2e_in docker rm -f quelto-qgis >/dev/null
  e2e_in systemctl restart quelto-qgis
  check "--check exits 1 with the sidecar on every interface" equals "$(rc check_wildcard)" 1
  check "--check: the ports fail" grep -q '^failed   QGIS ports: .*0\.0\.0\.0' "$E2E_WORK/check_wildcard.out"
  check "--check: the sidecar itself runs" has "$E2E_WORK/check_wildcard.out" "ok       QGIS sidecar: quelto-qgis is running"

  e2e_in cp -a /etc/quelto/quelto.env /etc/quelto/quelto.env.e2e-saved
  e2e_in sed -i '/^QUELTO_SECRET_KEY=/d' /etc/quelto/quelto.env
  run_setup check_nokey -- --check
  e2e_in mv -f /etc/quelto/quelto.env.e2e-saved /etc/quelto/quelto.env
  check "--check exits 1 without the secret key" equals "$(rc check_nokey)" 1
  check "--check: the secret key fails" has "$E2E_WORK/check_nokey.out" \
    "failed   secret key: QUELTO_SECRET_KEY in quelto.env is missing or invalid"

  if check "a sqlite3 child holds an exclusive transaction" db_lock; then
    run_setup check_locked -- --check
    db_unlock
    check "--check exits 1 with the database locked" equals "$(rc check_locked)" 1
    check "--check: the database fails" grep -q '^failed   database: users cannot be counted: .*database is locked' \
      "$E2E_WORK/check_locked.out"
  fi

  # Everything put back: all ok again.
  run_setup check_back -- --check
  check "--check exits 0 once all is put back" equals "$(rc check_back)" 0
  check "--check: the sidecar is on loopback again" has "$E2E_WORK/check_back.out" "ok       QGIS ports: published on 127.0.0.1 only"
}

case_rerun() {
  begin rerun "a second run on the complete installation"
  local key_before issued_before pid_before
  key_before=$(env_value QUELTO_SECRET_KEY)
  issued_before=$(e2e_pebble_issued)
  pid_before=$(main_pid)
  run_setup rerun -- --non-interactive
  check "exit status 0" equals "$(rc rerun)" 0
  # Nothing changed, so nothing is restarted.
  check "the service kept its process" equals "$(main_pid)" "$pid_before"
  check "no restart announced" lacks "$E2E_WORK/rerun.out" "Restarting Quelto"
  check "installation detected" has "$E2E_WORK/rerun.out" "Existing Quelto installation detected."
  check "secret key unchanged" equals "$(env_value QUELTO_SECRET_KEY)" "$key_before"
  check "no new certificate, only the renewal's dry run" equals "$(e2e_pebble_issued)" $((issued_before + 1))
  check "one certificate in the archive" \
    equals "$(e2e_in ls "/etc/letsencrypt/archive/$E2E_HOSTNAME")" "$(printf 'cert1.pem\nchain1.pem\nfullchain1.pem\nprivkey1.pem')"
  check "administrator left alone" has "$E2E_WORK/rerun.out" "Administrator: existing (not modified)"
  check "still one user" equals "$(e2e_in sqlite3 /var/lib/quelto/quelto.db 'SELECT COUNT(*) FROM users')" 1
  check "TLS still active" has "$E2E_WORK/rerun.out" "TLS: active"
  check "quelto still active" equals "$(unit_state quelto)" active
  check "https:// still verifies" equals "$(e2e_in curl -fsS "https://$E2E_HOSTNAME/")" "Quelto is running."
}

# The run's log without its time stamps.
log_text() { sed 's/^[0-9T:.-]*Z //' "$1"; }
# plan_section PLAN TITLE: the items of "TITLE: a, b" in a plan, one a line.
plan_section() {
  sed -n "s/^$2: //p" "$1" | tr ',' '\n' | sed 's/^ *//; s/ *$//; s/ (start)$//' | sed '/^$/d'
}
# The keys of quelto.env whose lines differ between two copies (stdin: the
# output of diff), sorted.
changed_keys() { sed -n 's/^[<>] \(export \)\{0,1\}\([A-Za-z0-9_]*\)=.*/\2/p' | sort -u; }
# site_diff_lines: the added and removed lines of a unified diff on stdin.
site_diff_lines() { grep -E '^[-+]' | grep -vE '^(---|\+\+\+) '; }
# plan_site_diff PLAN PATH: the diff the plan shows for site PATH.
plan_site_diff() {
  awk -v head="Apache site $2:" '
    $0 == head { on = 1; next }
    on && /^(--- |\+\+\+ |@@ |[-+ ]|$)/ { print; next }
    on { exit }' "$1"
}

# run_snapshot DIR: what the log cannot show of a run: quelto.env's lines
# (kept as hashes: no secret on disk) and the site files.
run_snapshot() {
  mkdir -p "$1/sites"
  e2e_in sh -c 'while IFS= read -r line; do
      printf "%s=%s\n" "${line%%=*}" "$(printf %s "${line#*=}" | sha256sum | cut -c1-16)"
    done < /etc/quelto/quelto.env' | sort >"$1/env"
  e2e_in tar -C /etc/apache2/sites-available -cf - . | tar -C "$1/sites" -xf -
}

# plan_matches_log PLAN LOG BEFORE AFTER: every change the plan listed was
# made by the run (the quelto.env keys and site diffs against the files, the
# unit restarts and reloads, modules, sites, images, packages and Certbot
# against the run's log), and the log shows nothing changed that the plan did
# not list.
plan_matches_log() {
  local plan=$1 log=$2 before=$3 after=$4 text u item site
  text=$(log_text "$log")
  local planned_keys made_keys
  planned_keys=$(sed -n 's/^  \(add\|change\|remove\) \([A-Za-z0-9_]*\).*/\2/p' "$plan" | sort -u)
  made_keys=$(diff "$before/env" "$after/env" | changed_keys)
  check "the quelto.env keys changed are the plan's" equals "$made_keys" "$planned_keys"
  local planned_sites made_sites
  planned_sites=$(sed -n 's/^Apache site \(.*\):$/\1/p' "$plan" | sort)
  # Beside each site file it replaces, the Apache stage keeps a copy of the
  # file as it was (SITE.quelto-setup.bak), whether or not the text changes:
  # bookkeeping the plan does not list. Each must hold the site as it was.
  made_sites=$(cd "$after/sites" && for site in *; do
    case $site in *.quelto-setup.bak) continue ;; esac
    cmp -s "$site" "$before/sites/$site" || echo "/etc/apache2/sites-available/$site"
  done | sort)
  check "the site files changed are the plan's" equals "$made_sites" "$planned_sites"
  for site in "$after"/sites/*.quelto-setup.bak; do
    [ -e "$site" ] || continue
    check "${site##*/} holds the site as it was before the run" \
      cmp "$site" "$before/sites/$(basename "$site" .quelto-setup.bak)"
  done
  for site in $planned_sites; do
    check "the plan's diff of $site is the change made" equals \
      "$(diff -u "$before/sites/${site##*/}" "$after/sites/${site##*/}" | site_diff_lines)" \
      "$(plan_site_diff "$plan" "$site" | site_diff_lines)"
  done
  # The log: each listed action, then no unlisted one.
  for u in $(plan_section "$plan" "Units to restart"); do
    check "the log shows the restart of $u" grep -qxF -- "\$ systemctl restart $u" <<<"$text"
  done
  for u in $(plan_section "$plan" "Units to reload"); do
    check "the log shows the reload of $u" grep -qxE -- "\\\$ systemctl (reload|start) $u" <<<"$text"
  done
  for u in $(plan_section "$plan" "Units to enable and start"); do
    check "the log shows $u enabled and started" grep -qxF -- "\$ systemctl enable --now $u" <<<"$text"
  done
  for item in $(plan_section "$plan" "Images to pull"); do
    check "the log shows the pull of $item" grep -qxF -- "\$ docker pull $item" <<<"$text"
  done
  local restarted reloaded
  restarted=$(sed -n 's/^\$ systemctl restart \([^ ]*\)$/\1/p' <<<"$text" | sort -u)
  reloaded=$(sed -n 's/^\$ systemctl reload \([^ ]*\)$/\1/p' <<<"$text" | sort -u)
  check "the log restarts only the units the plan listed" \
    equals "$restarted" "$(plan_section "$plan" "Units to restart" | sort -u)"
  check "the log reloads only the units the plan listed" \
    equals "$reloaded" "$(plan_section "$plan" "Units to reload" | sort -u)"
  check "the log enables a module only when the plan listed one" \
    equals "$(sed -n 's/^  | Enabling module \(.*\)\.$/\1/p' <<<"$text" | sort -u)" \
    "$(plan_section "$plan" "Apache modules to enable" | sort -u)"
  check "the log enables a site only when the plan listed one" \
    equals "$(sed -n 's/^  | Enabling site \(.*\)\.$/\1/p' <<<"$text" | sort -u)" \
    "$(plan_section "$plan" "Apache sites to enable" | sort -u)"
  check "the log disables a site only when the plan listed one" \
    equals "$(sed -n 's/^  | Site \(.*\) disabled\.$/\1/p' <<<"$text" | sort -u)" \
    "$(plan_section "$plan" "Apache sites to disable" | sort -u)"
  check "the log enables a unit only when the plan listed one" \
    equals "$(grep -c '^  | Created symlink ' <<<"$text")" \
    "$(plan_section "$plan" "Units to enable and start" | grep -c .)"
  if ! grep -q '^Images to pull: ' "$plan"; then
    check "the log pulls no image" lacks_text "$text" '$ docker pull '
  fi
  if ! grep -q '^Packages to install: ' "$plan"; then
    check "the log installs no package" lacks_text "$text" '$ apt-get install'
  fi
  if ! grep -q '^Certbot: would be called' "$plan"; then
    check "the log shows no certificate requested" no_certificate_request "$text"
  fi
}
lacks_text() { ! grep -qF -- "$2" <<<"$1"; }
# Certbot called for a certificate (its renewal's dry run requests none).
no_certificate_request() { ! grep -E '^\$ certbot ' <<<"$1" | grep -qv -- '--dry-run'; }

case_rename() {
  begin rename "a rerun with a new host name reaches the running service"
  local new_host=maps.e2e.test pid_before pid_after
  printf '127.0.0.1 %s\n' "$new_host" >>"$E2E_ROOT/etc/hosts"
  pid_before=$(main_pid)
  check "the running service has the old public URL" \
    equals "$(process_env "$pid_before" QUELTO_PUBLIC_URL)" "https://$E2E_HOSTNAME"
  # First the plan of the rename: it lists the changes and makes none.
  local tree_before state_before
  tree_before=$(config_tree)
  state_before=$(doctor_state)
  run_setup plan_rename QUELTO_SETUP_HOSTNAME=$new_host -- --plan --non-interactive
  check "--plan: exit status 3 (the run would change something)" equals "$(rc plan_rename)" 3
  check "--plan: the public URL changes" has "$E2E_WORK/plan_rename.out" \
    "  change QUELTO_PUBLIC_URL: https://$E2E_HOSTNAME -> https://$new_host"
  check "--plan: the HTTP site's diff" has "$E2E_WORK/plan_rename.out" \
    "Apache site /etc/apache2/sites-available/quelto.conf:"
  check "--plan: the new ServerName in the diff" \
    grep -qE "^\+[[:space:]]*ServerName $new_host\$" "$E2E_WORK/plan_rename.out"
  check "--plan: the restart" has "$E2E_WORK/plan_rename.out" "Units to restart: quelto"
  check "--plan: no secret key in the output" lacks "$E2E_WORK/plan_rename.out" "$(env_value QUELTO_SECRET_KEY)"
  check "--plan changed no file" equals "$(config_tree)" "$tree_before"
  check "--plan left the service's process alone" equals "$(main_pid)" "$pid_before"
  check "--plan changed nothing in the data directory or the units" equals "$(doctor_state)" "$state_before"
  run_snapshot "$E2E_WORK/rename.before"
  run_setup rename QUELTO_SETUP_HOSTNAME=$new_host -- --non-interactive
  check "exit status 0" equals "$(rc rename)" 0
  run_snapshot "$E2E_WORK/rename.after"
  e2e_in sh -c 'cat "$(ls -t /var/log/quelto-setup/*.log | head -n 1)"' >"$E2E_WORK/rename.runlog"
  check "the run's log is this run's" has "$E2E_WORK/rename.runlog" "URL: https://$new_host"
  plan_matches_log "$E2E_WORK/plan_rename.out" "$E2E_WORK/rename.runlog" \
    "$E2E_WORK/rename.before" "$E2E_WORK/rename.after"
  check "quelto.env has the new public URL" equals "$(env_value QUELTO_PUBLIC_URL)" "https://$new_host"
  check "the restart said so, between start and verification" in_order "$E2E_WORK/rename.out" \
    "Starting Quelto..." "Restarting Quelto to apply the new settings..." "Verifying installation..."
  check "summary: started" has "$E2E_WORK/rename.out" "Quelto: running"
  pid_after=$(main_pid)
  check "a new service process" test "$pid_after" != "$pid_before" -a "$pid_after" != 0
  check "the old process is gone" e2e_in test ! -e "/proc/$pid_before"
  check "the new process has the new public URL" \
    equals "$(process_env "$pid_after" QUELTO_PUBLIC_URL)" "https://$new_host"
  check "quelto is active" equals "$(unit_state quelto)" active
  # No certificate for the new name yet (TLS pending): the HTTP site proxies.
  check "http:// on the new name reaches the application" \
    equals "$(e2e_in curl -fsS "http://$new_host/")" "Quelto is running."
  # With the same answers again there is nothing left to do.
  run_setup plan_renamed QUELTO_SETUP_HOSTNAME=$new_host -- --plan --non-interactive
  check "--plan after the rename: exit status 0" equals "$(rc plan_renamed)" 0
  check "--plan after the rename: no changes" has "$E2E_WORK/plan_renamed.out" "No changes."
}

case_interactive() {
  begin interactive "the dialogue on a pseudo-terminal, answers typed"
  local steps=$E2E_WORK/dialogue.steps
  printf '%s\t%s\n' \
    "Quelto hostname:" "$E2E_HOSTNAME" \
    "Administrator username:" "admin" \
    "Administrator password:" "$ADMIN_PASSWORD" \
    "Confirm password:" "$ADMIN_PASSWORD" \
    "Enable Raster Preview?" "" \
    "TLS certificate source (1=Let's Encrypt / Certbot, 2=Existing certificate):" "1" \
    "Let's Encrypt contact email (optional):" "ops@$E2E_HOSTNAME" \
    "Configure SMTP now?" "n" \
    "Configure Google Drive OAuth now?" "" >"$steps"
  e2e_in_argv xterm
  /usr/bin/python3 "$here/pty_dialogue.py" "$E2E_WORK/interactive.out" "$steps" -- \
    "${E2E_IN_ARGV[@]}" "${E2E_ACME_ENV[@]}" quelto-setup 8>&- 9>&-
  echo $? >"$E2E_WORK/interactive.rc"
  : >"$E2E_WORK/interactive.err"
  tr -d '\r' <"$E2E_WORK/interactive.out" | sed 's/^/    | /'
  echo "    exit status $(rc interactive)"
  check_started_installation interactive
  check "the public URL shown after the host name" has "$E2E_WORK/interactive.out" \
    "QUELTO_PUBLIC_URL=https://$E2E_HOSTNAME"
  check "typed password not echoed" lacks "$E2E_WORK/interactive.out" "$ADMIN_PASSWORD"
}

case_crash() {
  begin crash "an application that crashes at start"
  with_failure crash
  run_setup crash "${answers_with_secrets[@]}" -- --non-interactive
  local err=$E2E_WORK/crash.err key
  key=$(env_value QUELTO_SECRET_KEY)
  check "exit status 1" equals "$(rc crash)" 1
  check "no summary" lacks "$E2E_WORK/crash.out" "setup complete"
  check "report headline with the systemd status" has "$err" "Quelto failed to start: systemd: status=1"
  # The unit is stopped after the report, so what systemd shows now may be the
  # stop's SIGTERM of a restarted process; its journal keeps the crash's own
  # status.
  e2e_in journalctl -u quelto --no-pager -o cat >"$E2E_WORK/crash.systemd-journal" 2>&1 || true
  check "systemd really reports status 1" has "$E2E_WORK/crash.systemd-journal" \
    "code=exited, status=1/FAILURE"
  check "executable line" has "$err" "Executable: /usr/bin/quelto"
  check "advice" in_order "$err" "See:" "journalctl -u quelto -n 50 --no-pager"
  journal_excerpt "$err" >"$E2E_WORK/crash.journal"
  check "journal excerpt from the real journal" has "$E2E_WORK/crash.journal" \
    "startup self-test rejected the value [redacted]"
  check "at most 12 journal lines" test "$(wc -l <"$E2E_WORK/crash.journal")" -le 12
  check "secret settings lines dropped" lacks "$E2E_WORK/crash.journal" "setting QUELTO_"
  # The unit restarts every 5 s through the readiness wait; the excerpt ends
  # with the newest attempts (a restart may slip in before the stop).
  local newest shown
  newest=$(restart_counter <"$E2E_WORK/crash.systemd-journal")
  shown=$(restart_counter <"$E2E_WORK/crash.journal")
  check "the crash loop restarted several times" test "${newest:-0}" -ge 5
  check "the excerpt shows the newest restart" test "${shown:-0}" -ge $((${newest:-0} - 1))
  local label secret
  for label in admin-password smtp-password google-secret secret-key; do
    case $label in
      admin-password) secret=$ADMIN_PASSWORD ;;
      smtp-password) secret=$SMTP_PASSWORD ;;
      google-secret) secret=$GOOGLE_SECRET ;;
      secret-key) secret=$key ;;
    esac
    check "$label redacted in the report" lacks "$err" "$secret"
    check "$label not on standard output" lacks "$E2E_WORK/crash.out" "$secret"
  done
  check "the journal really held the canaries" \
    e2e_in sh -c "journalctl -u quelto -o cat --no-pager | grep -qF -- '$SMTP_PASSWORD'"
  check "unit stopped" test "$(unit_state quelto)" != active
  check "unit still enabled" equals "$(e2e_in systemctl is-enabled quelto)" enabled
}

# The setup process inside the machine, as seen from the host: the child of
# nsenter, once it has become quelto-setup.
setup_pid() {
  local child
  child=$(cat /proc/"$1"/task/*/children 2>/dev/null)
  child=${child%% *}
  [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = quelto-setup ] && echo "$child"
}

case_interrupt() {
  begin interrupt "SIGINT while waiting for the service to listen"
  with_failure no-listen
  # The start stage, not an earlier run, makes the unit active.
  e2e_in systemctl stop quelto
  e2e_in_argv
  "${E2E_IN_ARGV[@]}" env "${E2E_ACME_ENV[@]}" "${answers_with_new_secrets[@]}" quelto-setup --non-interactive \
    >"$E2E_WORK/interrupt.out" 2>"$E2E_WORK/interrupt.err" 8>&- 9>&- &
  local nsenter_pid=$! pid= i
  for ((i = 0; i < 1500; i++)); do
    pid=$(setup_pid "$nsenter_pid" || true)
    # The unit turns active only when the start stage has started it.
    if [ -n "$pid" ] && [ "$(unit_state quelto)" = active ]; then
      break
    fi
    pid=
    [ -d "/proc/$nsenter_pid" ] || break
    sleep 0.2
  done
  if [ -n "$pid" ]; then
    # Well inside the readiness wait: the service runs and does not listen.
    sleep 2
    kill -INT "$pid"
  fi
  wait "$nsenter_pid"
  echo $? >"$E2E_WORK/interrupt.rc"
  show_run interrupt
  check "reached the readiness wait" test -n "$pid"
  check "exit status 1" equals "$(rc interrupt)" 1
  check "Setup canceled" has "$E2E_WORK/interrupt.err" "Setup canceled"
  check "no failure report" lacks "$E2E_WORK/interrupt.err" "Executable:"
  check "unit left running" equals "$(unit_state quelto)" active
}

# Right after the crash, on the same machine: the journal ends with the
# crash loop, whose lines hold the first run's secrets.
case_no_listen() {
  begin no-listen "a rerun with new secrets and an application that never listens"
  with_failure no-listen
  local started ended key
  started=$(date +%s)
  run_setup nolisten "${answers_with_new_secrets[@]}" -- --non-interactive
  ended=$(date +%s)
  local err=$E2E_WORK/nolisten.err
  key=$(env_value QUELTO_SECRET_KEY)
  check "exit status 1" equals "$(rc nolisten)" 1
  # The report comes only once the readiness deadline (120 s) has passed.
  check "waited the whole readiness timeout" test $((ended - started)) -ge 120
  check "report headline with the systemd status of a running unit" has "$err" \
    "Quelto failed to start: systemd: status=0 result=success"
  check "executable line" has "$err" "Executable: /usr/bin/quelto"
  journal_excerpt "$err" >"$E2E_WORK/nolisten.journal"
  check "journal excerpt of this run" has "$E2E_WORK/nolisten.journal" \
    "quelto: not listening (QUELTO_STANDIN_FAIL=no-listen)"
  check "nothing of the earlier run's crash" lacks "$E2E_WORK/nolisten.journal" "crashing on purpose"
  check "no earlier self-test line" lacks "$E2E_WORK/nolisten.journal" "startup self-test"
  check "at most 12 journal lines" test "$(wc -l <"$E2E_WORK/nolisten.journal")" -le 12
  local label secret
  for label in admin-password smtp-password google-secret admin-password-2 smtp-password-2 \
    google-secret-2 secret-key; do
    case $label in
      admin-password) secret=$ADMIN_PASSWORD ;;
      smtp-password) secret=$SMTP_PASSWORD ;;
      google-secret) secret=$GOOGLE_SECRET ;;
      admin-password-2) secret=$ADMIN_PASSWORD_2 ;;
      smtp-password-2) secret=$SMTP_PASSWORD_2 ;;
      google-secret-2) secret=$GOOGLE_SECRET_2 ;;
      secret-key) secret=$key ;;
    esac
    check "$label not in the report" lacks "$err" "$secret"
    check "$label not on standard output" lacks "$E2E_WORK/nolisten.out" "$secret"
  done
  check "the journal really held the first run's canaries" \
    e2e_in sh -c "journalctl -u quelto -o cat --no-pager | grep -qF -- '$GOOGLE_SECRET'"
  check "unit stopped" test "$(unit_state quelto)" != active
  check "unit still enabled" equals "$(e2e_in systemctl is-enabled quelto)" enabled
  check "no process left in the unit" equals "$(e2e_in systemctl show quelto -p MainPID --value)" 0
  local leftovers
  leftovers=$(e2e_in ps -eo comm= | grep -xE 'quelto|quelto-setup|runuser|curl|docker|journalctl|systemctl|certbot|apache2ctl|bash' || true)
  check "no orphan processes in the machine" equals "$leftovers" ""

  begin resume "the rerun after the failed starts, with the unit repaired"
  with_failure ""
  run_setup resume "${answers_with_new_secrets[@]}" -- --non-interactive
  check "exit status 0" equals "$(rc resume)" 0
  check "started" has "$E2E_WORK/resume.out" "Quelto: running"
  check "quelto is active" equals "$(unit_state quelto)" active
  check "bootstrap keys removed" equals "$(e2e_in grep -c '^QUELTO_BOOTSTRAP_ADMIN_' /etc/quelto/quelto.env)" 0
  check "https:// verifies" equals "$(e2e_in curl -fsS "https://$E2E_HOSTNAME/")" "Quelto is running."
}

case_engine_install() {
  begin engine-install "Docker Engine installed for real from a local signed APT repository"
  local tool debs
  mkdir -p "$build_dir/e2e-apt"
  e2e_apt_key "$build_dir/e2e-apt"
  if ! tool=$(e2e_tool_with_local_apt "$source_dir" "$build_dir/e2e-apt"); then
    check "a build of quelto-setup for the local repository" false
    return
  fi
  debs=$(e2e_docker_debs) || e2e_die "could not build the engine packages"
  e2e_start_apt_repo "$debs"
  # The engine pulls the images from the registry's name, which the run's
  # DNS gives 127.0.0.1, so that the pull goes through the operator's proxy
  # (one from an address literal in 127/8 would pass it by). Such a name is
  # in the engine's default insecure range (127.0.0.0/8): it tries HTTPS,
  # then plain HTTP.
  e2e_dns_set "$E2E_REGISTRY_NAME" 127.0.0.1
  local gdal=${E2E_GDAL_IMAGE:?} qgis=${E2E_QGIS_IMAGE:?}
  local E2E_GDAL_IMAGE E2E_QGIS_IMAGE
  E2E_GDAL_IMAGE=$(e2e_image_by_name "$gdal")
  E2E_QGIS_IMAGE=$(e2e_image_by_name "$qgis")
  e2e_machine_prepare quelto-e2e-engine
  e2e_machine_ubuntu_engine
  e2e_install_app "$package"
  e2e_install_tool "$tool"
  e2e_machine_boot
  check "no Docker client before" test ! -e "$E2E_ROOT/usr/bin/docker"
  # The operator's proxy, with a password, in the upper-case form apt itself
  # does not read: apt-get must still reach the repository through it. It
  # is given for http:// as well, since the registry answers plain HTTP.
  local proxy_pw proxy_url
  proxy_pw=$(canary proxy)
  e2e_start_recording_proxy
  proxy_url="http://ops:$proxy_pw@127.0.0.1:$E2E_PROXY_PORT"
  # Raster Preview stays off here: this host's cgroup v2 hierarchy has no cpu
  # or memory controller to give the machine, so an engine inside it cannot
  # apply the sidecar's --cpus and --memory limits. The sidecar runs under the
  # host's engine in the other cases.
  run_setup engine "${answers_first_run[@]}" QUELTO_SETUP_RASTER_PREVIEW=off \
    "HTTPS_PROXY=$proxy_url" "HTTP_PROXY=$proxy_url" -- --non-interactive
  check "asked for nothing, said why" has "$E2E_WORK/engine.out" "Docker Engine is required for Quelto processing."
  check "installed" has "$E2E_WORK/engine.out" "Installing Docker Engine..."
  check "enabled" has "$E2E_WORK/engine.out" "Enabling Docker..."
  check "Docker's source list" equals "$(e2e_in cat /etc/apt/sources.list.d/docker.list)" \
    "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] https://127.0.0.1:$E2E_APT_PORT/linux/ubuntu noble stable"
  local p
  for p in docker-ce docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin; do
    check "$p installed by apt-get" equals "$(e2e_in dpkg-query -W -f='${Status}' "$p")" "install ok installed"
  done
  check "docker enabled" equals "$(e2e_in systemctl is-enabled docker)" enabled
  check "docker active" equals "$(unit_state docker)" active
  check_started_installation engine no-sidecar
  check "the service user reaches the installed engine" e2e_in runuser -u quelto -- docker info
  check_engine_proxy "$proxy_pw" "$proxy_url" "$E2E_GDAL_IMAGE"
  e2e_machine_down
}

# The blobs (config and layers) the manifest DIGEST of REPOSITORY names, one
# a line, as the registry serves it.
manifest_blobs() {
  curl -fsS -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$E2E_REGISTRY/v2/$1/manifests/$2" | grep -oE 'sha256:[0-9a-f]{64}' | sort -u
}

# check_engine_proxy PASSWORD URL IMAGE: what the engine installation behind
# the proxy sent through it and left, then a run without a proxy that takes
# the daemon's drop-in away.
check_engine_proxy() {
  local pw=$1 url=$2 image=$3 dropin=/etc/systemd/system/docker.service.d/quelto-setup-proxy.conf
  local envfile=/etc/quelto-setup/docker-proxy.env
  check "apt-get reached the repository through the proxy, with its credentials" \
    has "$E2E_PROXY_LOG" "CONNECT 127.0.0.1:$E2E_APT_PORT auth"
  # The pull: the pinned manifest and every blob it names, fetched by the
  # engine through the proxy, and nothing sent to the registry without the
  # proxy's credentials.
  local name=${image%@*} digest=${image##*@} repo blobs blob
  name=${name%:*}
  repo=${name#*/}
  local registry_url="http://${name%%/*}/v2/$repo"
  check "the engine fetched the pinned manifest through the proxy, with its credentials" \
    has "$E2E_PROXY_LOG" "GET $registry_url/manifests/$digest auth"
  blobs=$(manifest_blobs "$repo" "$digest")
  check "the manifest names a config and a layer" test "$(printf '%s\n' "$blobs" | grep -c .)" -ge 2
  for blob in $blobs; do
    check "blob ${blob:7:12} fetched through the proxy" has "$E2E_PROXY_LOG" "GET $registry_url/blobs/$blob auth"
  done
  check "every request for the registry carried the credentials" \
    test -z "$(grep -F -- "${name%%/*}" "$E2E_PROXY_LOG" | grep -v ' auth$')"
  check "the engine holds the image under its pinned digest" \
    has <(e2e_in docker image inspect -f '{{join .RepoDigests "\n"}}' "$image") "$name@$digest"
  local acme=${E2E_ACME_DIRECTORY#https://}
  check "Certbot reached the ACME server through the proxy" has "$E2E_PROXY_LOG" "CONNECT ${acme%%/*} auth"
  check "the HTTPS check went through the proxy" has "$E2E_PROXY_LOG" "CONNECT $E2E_HOSTNAME:443 auth"
  check "apt's proxy file is gone" test ! -e "$E2E_ROOT/etc/quelto-setup/apt-proxy.conf"
  check "the drop-in names only the root-only file" equals \
    "$(grep -v '^#' "$E2E_ROOT$dropin")" $'[Service]\nEnvironmentFile=/etc/quelto-setup/docker-proxy.env'
  check "the proxy files' modes" equals \
    "$(e2e_in stat -c '%a %U' /etc/quelto-setup "$envfile" "$dropin" | tr '\n' ' ')" \
    "700 root 600 root 644 root "
  check "the daemon runs with the proxy" e2e_in sh -c \
    "tr '\\0' '\\n' </proc/\$(systemctl show -p MainPID --value docker)/environ | grep -qxF 'HTTPS_PROXY=$url'"
  e2e_in systemctl show docker >"$E2E_WORK/engine-show.txt" 2>&1
  check "systemctl show docker names the file" has "$E2E_WORK/engine-show.txt" "EnvironmentFiles=$envfile"
  check "systemctl show docker shows no password" lacks "$E2E_WORK/engine-show.txt" "$pw"
  e2e_in sh -c 'cat /var/log/quelto-setup/*.log' >"$E2E_WORK/engine-logs.txt"
  check "the run log holds no proxy password" lacks "$E2E_WORK/engine-logs.txt" "$pw"
  check "the screen shows no proxy password" lacks "$E2E_WORK/engine.out" "$pw"
  check "nor standard error" lacks "$E2E_WORK/engine.err" "$pw"

  local sent
  sent=$(wc -l <"$E2E_PROXY_LOG")
  run_setup engine-no-proxy "${answers_first_run[@]}" QUELTO_SETUP_RASTER_PREVIEW=off -- --non-interactive
  check "the run without a proxy succeeded" equals "$(rc engine-no-proxy)" 0
  check "and sent nothing through it" equals "$(wc -l <"$E2E_PROXY_LOG")" "$sent"
  check "it restarted docker and said so" has "$E2E_WORK/engine-no-proxy.out" \
    "Restarting Docker to remove the proxy settings..."
  check "the drop-in is gone" test ! -e "$E2E_ROOT$dropin"
  check "its environment file is gone" test ! -e "$E2E_ROOT$envfile"
  check "docker active again" equals "$(unit_state docker)" active
}

# --- ACME with real validation ---------------------------------------------------

# The ACME machine's host name; each case sets its records in the run's DNS.
acme_host=acme.e2e.test
acme_conf=/etc/letsencrypt/renewal/$acme_host.conf
acme_record=/var/lib/quelto-setup/acme-failures
answers_acme=(
  QUELTO_SETUP_HOSTNAME=$acme_host
  QUELTO_SETUP_ADMIN_USERNAME=admin
  QUELTO_SETUP_ADMIN_PASSWORD=$ADMIN_PASSWORD
  QUELTO_SETUP_TLS_EMAIL=ops@$acme_host
  QUELTO_SETUP_RASTER_PREVIEW=off
)
preflight_progress="Checking that the ACME server can reach this host..."
certbot_failed="TLS provisioning failed: certbot could not issue a certificate."
remaining_certbot="Remaining TLS action: sudo REQUESTS_CA_BUNDLE=$E2E_ACME_CA_BUNDLE certbot --apache -d $acme_host --server $E2E_ACME_DIRECTORY"

# Certbot failures of the ACME host name in the tool's record.
acme_failures() { e2e_in sh -c "cat $acme_record 2>/dev/null | grep -cF '	$acme_host	' || true"; }

# apache_listen WORDS...: ports.conf's Listen lines become "Listen WORD" for
# 80 and 443 (WORDS: the two), then Apache restarts on them. No words: the
# file the machine came with.
apache_listen() {
  local ports=$E2E_ROOT/etc/apache2/ports.conf
  [ -e "$ports.e2e" ] || cp -p "$ports" "$ports.e2e"
  if [ $# -eq 0 ]; then
    cp -p "$ports.e2e" "$ports"
    rm -f "$ports.e2e"
  else
    sed -e "s/^\([[:space:]]*\)Listen 80\$/\1Listen $1/" \
      -e "s/^\([[:space:]]*\)Listen 443\$/\1Listen $2/" "$ports.e2e" >"$ports"
  fi
  e2e_in systemctl restart apache2 || e2e_in systemctl status --no-pager apache2
}

run_acme() {
  local name=$1
  shift
  run_setup "$name" "${answers_acme[@]}" "$@" -- --non-interactive
}

case_acme_no_record() {
  begin acme-no-record "the host name has no A or AAAA record"
  e2e_dns_set "$acme_host"
  # pebble-challtestsrv answers a name it has no record of with an empty
  # reply and no SOA, which the C library reports as a temporary failure, not
  # as a name without addresses; so here the machine looks host names up in
  # its files alone, where the name has none either (pebble still asks the
  # DNS).
  local nss=$E2E_ROOT/etc/nsswitch.conf
  cp -p "$nss" "$E2E_WORK/nsswitch.conf"
  sed -i 's/^hosts:.*/hosts: files/' "$nss"
  check "the machine finds no address" e2e_in sh -c "getent ahosts $acme_host; test \$? = 2"
  local orders
  orders=$(e2e_pebble_orders)
  run_acme acme_norecord
  local out=$E2E_WORK/acme_norecord.out
  check "exit status 0" equals "$(rc acme_norecord)" 0
  check "the installation runs" has "$out" "Quelto: running"
  check "TLS pending" has "$out" "TLS: pending"
  check "the preflight ran" has "$out" "$preflight_progress"
  check "the cause, then what is left" in_order "$out" \
    "TLS provisioning postponed: the host name $acme_host has no A or AAAA record. Point its DNS at this server, then run quelto-setup again." \
    "$remaining_certbot"
  check "Certbot was not called" lacks "$out" "$certbot_failed"
  check "no order placed" equals "$(e2e_pebble_orders)" "$orders"
  check "no Certbot failure recorded" equals "$(acme_failures)" 0
  cp -p "$E2E_WORK/nsswitch.conf" "$nss"
}

case_acme_port80() {
  begin acme-port80 "another server holds port 80"
  e2e_dns_set "$acme_host" 127.0.0.1
  apache_listen 8081 443
  mkdir -p "$E2E_ROOT/srv/e2e-port80"
  echo "another server" >"$E2E_ROOT/srv/e2e-port80/index.html"
  e2e_in systemd-run --quiet --unit=e2e-port80 --property=Type=exec \
    /usr/local/bin/busybox httpd -f -p 80 -h /srv/e2e-port80
  e2e_wait_for 30 "busybox httpd on port 80" e2e_in curl -fsS -o /dev/null http://127.0.0.1/
  local pid orders
  pid=$(e2e_in systemctl show -p MainPID --value e2e-port80)
  orders=$(e2e_pebble_orders)
  run_acme acme_port80
  local out=$E2E_WORK/acme_port80.out
  check "exit status 0" equals "$(rc acme_port80)" 0
  check "TLS pending" has "$out" "TLS: pending"
  check "the cause names the server and its pid" has "$out" \
    "TLS provisioning postponed: port 80 is held by another server (busybox, pid $pid), so the ACME server cannot reach Apache for $acme_host. Stop it or move it off port 80, then run quelto-setup again."
  check "Certbot was not called" lacks "$out" "$certbot_failed"
  check "no order placed" equals "$(e2e_pebble_orders)" "$orders"
  check "no Certbot failure recorded" equals "$(acme_failures)" 0
  e2e_in systemctl stop e2e-port80
  rm -rf "$E2E_ROOT/srv/e2e-port80"
  apache_listen
  check "Apache back on port 80" e2e_in curl -sS -o /dev/null "http://127.0.0.1/"
}

case_acme_unreachable() {
  begin acme-unreachable "the name resolves to an address where nothing answers"
  # Apache on 127.0.0.1 only: nothing listens on 127.0.0.2 (no traffic leaves
  # the machine).
  e2e_dns_set "$acme_host" 127.0.0.2
  apache_listen 127.0.0.1:80 127.0.0.1:443
  check "nothing answers on 127.0.0.2:80" test "$(e2e_in curl -s -o /dev/null -w '%{http_code}' http://127.0.0.2/)" = 000
  local orders
  orders=$(e2e_pebble_orders)
  run_acme acme_unreachable
  local out=$E2E_WORK/acme_unreachable.out
  check "exit status 0" equals "$(rc acme_unreachable)" 0
  check "TLS pending" has "$out" "TLS: pending"
  check "Certbot failed, then what the preflight saw, then what is left" in_order "$out" \
    "$preflight_progress" "$certbot_failed" \
    "Preflight: $acme_host (127.0.0.2) is unreachable from here, possibly NAT without hairpinning." \
    "$remaining_certbot"
  check "one order placed" equals "$(e2e_pebble_orders)" $((orders + 1))
  check "the failure recorded" equals "$(acme_failures)" 1

  # Another server answers there, without the token.
  mkdir -p "$E2E_ROOT/srv/e2e-elsewhere"
  echo "another server" >"$E2E_ROOT/srv/e2e-elsewhere/index.html"
  e2e_in systemd-run --quiet --unit=e2e-elsewhere --property=Type=exec \
    /usr/local/bin/busybox httpd -f -p 127.0.0.2:80 -h /srv/e2e-elsewhere
  e2e_wait_for 30 "busybox httpd on 127.0.0.2:80" e2e_in curl -fsS -o /dev/null http://127.0.0.2/
  orders=$(e2e_pebble_orders)
  run_acme acme_elsewhere
  out=$E2E_WORK/acme_elsewhere.out
  check "another server: exit status 0" equals "$(rc acme_elsewhere)" 0
  check "another server: TLS pending" has "$out" "TLS: pending"
  check "another server: Certbot failed, then what the preflight saw" in_order "$out" \
    "$certbot_failed" \
    "Preflight: $acme_host resolves to 127.0.0.2, of which none answers with the token." \
    "$remaining_certbot"
  check "another server: one order placed" equals "$(e2e_pebble_orders)" $((orders + 1))
  check "another server: the failure recorded" equals "$(acme_failures)" 2
  e2e_in systemctl stop e2e-elsewhere
  rm -rf "$E2E_ROOT/srv/e2e-elsewhere"
}

case_acme_hold() {
  begin acme-hold "six failing reruns in a row, then a forced retry"
  # Certbot fails for the reason of acme-unreachable, from a record with no
  # failure.
  e2e_dns_set "$acme_host" 127.0.0.2
  apache_listen 127.0.0.1:80 127.0.0.1:443
  e2e_in rm -f "$acme_record"
  local orders i out
  orders=$(e2e_pebble_orders)
  for i in 1 2 3 4 5 6; do
    run_acme "acme_hold$i"
    check "rerun $i: exit status 0" equals "$(rc "acme_hold$i")" 0
    check "rerun $i: TLS pending" has "$E2E_WORK/acme_hold$i.out" "TLS: pending"
  done
  check "three orders, the failure record's limit" equals "$(e2e_pebble_orders)" $((orders + 3))
  check "three failures recorded" equals "$(acme_failures)" 3
  for i in 4 5 6; do
    out=$E2E_WORK/acme_hold$i.out
    check "rerun $i: held, and says until when" has "$out" \
      "TLS provisioning postponed: certbot failed 3 times for $acme_host within the last hour. Setup runs it again after "
    check "rerun $i: no preflight while held" lacks "$out" "$preflight_progress"
    check "rerun $i: no Certbot call" lacks "$out" "$certbot_failed"
  done
  orders=$(e2e_pebble_orders)
  run_acme acme_retry QUELTO_SETUP_TLS_RETRY=1
  check "forced retry: exit status 0" equals "$(rc acme_retry)" 0
  check "forced retry: Certbot ran and failed" has "$E2E_WORK/acme_retry.out" "$certbot_failed"
  check "forced retry: one order" equals "$(e2e_pebble_orders)" $((orders + 1))
}

case_acme_issue() {
  begin acme-issue "the name fixed: issued through the HTTP site"
  e2e_dns_set "$acme_host" 127.0.0.1
  apache_listen
  local orders issued
  orders=$(e2e_pebble_orders)
  issued=$(e2e_pebble_issued)
  run_acme acme_issue QUELTO_SETUP_TLS_RETRY=1
  local out=$E2E_WORK/acme_issue.out
  check "exit status 0" equals "$(rc acme_issue)" 0
  check "TLS active" has "$out" "TLS: active (certificate expires "
  check "no warnings" lacks "$out" "Warnings:"
  check "no preflight note" lacks "$out" "Preflight:"
  check "two orders: the certificate's, the dry run's" equals "$(e2e_pebble_orders)" $((orders + 2))
  check "two certificates: the real one, the dry run's" equals "$(e2e_pebble_issued)" $((issued + 2))
  check "the failures cleared" equals "$(acme_failures)" 0
  check "https:// verifies through the run's DNS" \
    equals "$(e2e_in curl -fsS "https://$acme_host/")" "Quelto is running."
}

case_acme_renew() {
  begin acme-renew "Certbot's renewal against pebble, then a broken renewal configuration"
  local orders
  orders=$(e2e_pebble_orders)
  e2e_in env REQUESTS_CA_BUNDLE="$E2E_ACME_CA_BUNDLE" certbot renew --dry-run \
    --no-random-sleep-on-renew --cert-name "$acme_host" --server "$E2E_ACME_DIRECTORY" \
    >"$E2E_WORK/acme_dryrun.out" 2>&1
  echo $? >"$E2E_WORK/acme_dryrun.rc"
  sed 's/^/    | /' "$E2E_WORK/acme_dryrun.out"
  check "certbot renew --dry-run passes" equals "$(rc acme_dryrun)" 0
  check "the dry run placed one order" equals "$(e2e_pebble_orders)" $((orders + 1))

  cp -p "$E2E_ROOT$acme_conf" "$E2E_WORK/acme-renewal.conf"
  sed -i 's/^authenticator = apache$/authenticator = nonexistent/' "$E2E_ROOT$acme_conf"
  check "the renewal configuration broken" has "$E2E_ROOT$acme_conf" "authenticator = nonexistent"
  run_acme acme_broken
  local out=$E2E_WORK/acme_broken.out
  check "exit status 0" equals "$(rc acme_broken)" 0
  check "TLS still active" has "$out" "TLS: active"
  check "the authenticator warning" in_order "$out" "Warnings:" \
    "Certbot renews the certificate of $acme_host with authenticator = nonexistent, not apache ($acme_conf). Fix: set authenticator = apache in the [renewalparams] section of $acme_conf"
  check "the dry run's warning" has "$out" "Certbot's renewal dry run for $acme_host failed: exit status 1: "
  check "the dry run's fix" has "$out" \
    ". The certificate is not renewed until this passes: fix the cause, then check with: sudo REQUESTS_CA_BUNDLE=$E2E_ACME_CA_BUNDLE certbot renew --dry-run --no-random-sleep-on-renew --cert-name $acme_host --server $E2E_ACME_DIRECTORY"
  cp -p "$E2E_WORK/acme-renewal.conf" "$E2E_ROOT$acme_conf"
  run_acme acme_repaired
  check "repaired: no warnings" lacks "$E2E_WORK/acme_repaired.out" "Warnings:"
  check "https:// still verifies" equals "$(e2e_in curl -fsS "https://$acme_host/")" "Quelto is running."
}

# --- the run -------------------------------------------------------------------

e2e_init
trap e2e_teardown EXIT
trap 'exit 130' INT TERM
run_started=$(date +%s)
# Built (once) before the locks are taken: nothing shared is used for it.
e2e_rootfs_tarball >/dev/null
e2e_take_locks
e2e_start_host_services

if wanted first-run || wanted rerun || wanted rename; then
  host_docker_machine quelto-e2e-first
  wanted first-run && case_first_run
  wanted rerun && case_rerun
  wanted rename && case_rename
  e2e_machine_down
fi
if wanted interactive; then
  host_docker_machine quelto-e2e-dialogue
  case_interactive
  e2e_machine_down
fi
if wanted crash || wanted no-listen || wanted interrupt; then
  host_docker_machine quelto-e2e-crash
  wanted crash && case_crash
  wanted no-listen && case_no_listen
  wanted interrupt && case_interrupt
  e2e_machine_down
fi
if wanted acme-no-record || wanted acme-port80 || wanted acme-unreachable || wanted acme-hold ||
  wanted acme-issue || wanted acme-renew; then
  e2e_machine_prepare quelto-e2e-acme
  e2e_machine_host_docker
  e2e_install_app "$package"
  e2e_install_tool "$build_dir/quelto-setup"
  # The other server on port 80.
  install -m 0755 /bin/busybox "$E2E_ROOT/usr/local/bin/busybox"
  e2e_machine_boot
  wanted acme-no-record && case_acme_no_record
  wanted acme-port80 && case_acme_port80
  wanted acme-unreachable && case_acme_unreachable
  wanted acme-hold && case_acme_hold
  wanted acme-issue && case_acme_issue
  wanted acme-renew && case_acme_renew
  e2e_machine_down
fi
# The engine inside a machine shares the host's network: never beside the
# host's dockerd.
e2e_stop_host_dockerd
wanted engine-install && case_engine_install

e2e_log "finished in $(($(date +%s) - run_started)) s: $passed checks passed, $failures failed"
for r in ${results[@]+"${results[@]}"}; do echo "$r"; done
[ "$failures" -eq 0 ]
