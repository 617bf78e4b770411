# Shared pieces of the end-to-end machine: a throwaway Debian (12 or 13) with a real
# systemd booted in systemd-nspawn, the host's Docker Engine through its
# socket, a loopback registry with small busybox images, pebble as the ACME
# server, and the stand-in application package installed as its own package
# would install it. Sourced by run.sh and demo.sh; every function that starts
# something records it, and e2e_teardown undoes all of it.
#
# Everything the machine talks to stays on 127.0.0.1: the machine shares the
# host's network, so its Apache takes ports 80 and 443 and the host's pebble,
# registry and APT repository are reachable from inside.

E2E_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_CACHE=${QUELTO_E2E_CACHE:-/var/cache/quelto-e2e}
# The Debian release of the machines: bookworm (12) or trixie (13), from the
# environment (run.sh's --suite sets it).
E2E_SUITE=${E2E_SUITE:-bookworm}
# What the machine needs besides a minimal base: systemd, Apache, Certbot
# (python3-cffi-backend is the virtual dependency debootstrap does not
# resolve), the shared libraries of the tool and the stand-in that the release
# has, sqlite3 and curl for the checks, and libdevmapper for a Docker Engine
# inside, an SSH server and python3-apt for Ansible driving the machine (its
# unit is enabled only where a case wants it: e2e_machine_ssh). The tool and the stand-in are built on the host (Debian 12): on
# trixie, whose libfmt and libutf8proc have other sonames, the host's copies of
# the libraries the release lacks go to /usr/local/lib (e2e_machine_libraries).
E2E_BASE_PACKAGES=systemd,systemd-sysv,dbus,apache2,certbot,python3-certbot-apache,python3-cffi-backend,sqlite3,curl,ca-certificates,libsqlite3-0,libdevmapper1.02.1,procps,openssh-server,python3-apt
case $E2E_SUITE in
  bookworm) E2E_PACKAGES=$E2E_BASE_PACKAGES,libcurl4,libfmt9,libutf8proc2 ;;
  trixie) E2E_PACKAGES=$E2E_BASE_PACKAGES,libcurl4t64 ;;
  *)
    printf '[e2e] FATAL: unknown suite %s (bookworm or trixie)\n' "$E2E_SUITE" >&2
    exit 1
    ;;
esac
E2E_HOSTNAME=quelto.e2e.test
E2E_REGISTRY=127.0.0.1:5000
# The same registry under a name (the run's DNS gives it 127.0.0.1), for an
# engine that is to reach it through a proxy: a pull from an address literal
# in 127/8 never goes through one.
E2E_REGISTRY_NAME=registry.e2e.test
E2E_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

e2e_log() { printf '[e2e %s] %s\n' "$(date +%H:%M:%S)" "$*"; }
e2e_die() {
  printf '[e2e] FATAL: %s\n' "$*" >&2
  exit 1
}

# The work directory of this run; everything but the cache lives below it.
e2e_init() {
  E2E_MAIN_PID=$BASHPID
  E2E_WORK=$(mktemp -d /var/tmp/quelto-e2e.XXXXXX)
  E2E_CLEANUP=()
  E2E_NSPAWN_EXTRA=()
  E2E_NSPAWN_ENV=()
  mkdir -p "$E2E_WORK/log"
  E2E_DOCKER0_BEFORE=yes
}

# What the host had before this run, read once the locks are held (a run
# that held them before may still have had its machine and bridge up).
e2e_record_host_state() {
  # systemd-nspawn leaves its run-time directory behind; remove it at the end
  # when this run made it.
  if [ ! -e /run/systemd/nspawn ]; then e2e_on_teardown rm -rf /run/systemd/nspawn; fi
  # An engine of this run (on the host or in a machine, which shares the
  # host's network) creates docker0.
  E2E_DOCKER0_BEFORE=no
  ip link show docker0 >/dev/null 2>&1 && E2E_DOCKER0_BEFORE=yes
  e2e_on_teardown e2e_remove_docker0
}

e2e_remove_docker0() {
  if [ "$E2E_DOCKER0_BEFORE" = no ] && ip link show docker0 >/dev/null 2>&1; then
    ip link delete docker0 || true
  fi
}

# e2e_on_teardown CMD...: run CMD (a function name and words) at teardown,
# last registered first.
e2e_on_teardown() { E2E_CLEANUP+=("$*"); }

e2e_teardown() {
  # Only the shell that set up the run tears it down, never a subshell.
  [ "$BASHPID" = "${E2E_MAIN_PID:-}" ] || return 0
  local i
  for ((i = ${#E2E_CLEANUP[@]} - 1; i >= 0; i--)); do
    eval "${E2E_CLEANUP[$i]}" || true
  done
  E2E_CLEANUP=()
  if [ -n "${E2E_WORK:-}" ] && [ -d "$E2E_WORK" ]; then
    if [ -n "${QUELTO_E2E_KEEP:-}" ]; then
      e2e_log "work directory kept: $E2E_WORK"
    else
      rm -rf --one-file-system "$E2E_WORK"
    fi
  fi
}

# kill_own PID PATTERN: end a process this run started, only while its
# command line still names what was started (a reused PID is left alone).
kill_own() {
  local pid=$1 pattern=$2 i
  [ -n "$pid" ] || return 0
  [ -r "/proc/$pid/cmdline" ] || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$pattern" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do
    [ -d "/proc/$pid" ] || return 0
    # A zombie counts as stopped.
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

e2e_need() {
  local missing=() c
  for c in "$@"; do command -v "$c" >/dev/null 2>&1 || missing+=("$c"); done
  [ ${#missing[@]} -eq 0 ] || {
    echo "missing programs: ${missing[*]}"
    return 1
  }
}

# --- the machine's root file system ---------------------------------------

e2e_mirror() {
  local uri
  uri=$(apt-get indextargets --format '$(REPO_URI)' 2>/dev/null |
    grep -v -- '-security' | grep -m1 -E '^https?://' || true)
  # Without fetched package lists, the sources themselves.
  [ -n "$uri" ] || uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:\/\//) { print $i; exit } }')
  [ -n "$uri" ] || uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '$1 == "URIs:" && $2 !~ /security/ { print $2; exit }')
  printf '%s\n' "$uri"
}

# The cached root file system tarball for the package list, built with
# debootstrap when it is missing. Prints its path.
e2e_rootfs_tarball() {
  local key tarball mirror tmp
  key=$(printf '%s\n' "$E2E_SUITE" "$E2E_PACKAGES" "minbase-2" | sha256sum | cut -c1-16)
  tarball="$E2E_CACHE/rootfs-$E2E_SUITE-$key.tar"
  if [ -s "$tarball" ]; then
    printf '%s\n' "$tarball"
    return 0
  fi
  # Another run building the same tarball: wait for it, then take its result.
  mkdir -p "$E2E_CACHE"
  exec 7>"$E2E_CACHE/rootfs-$E2E_SUITE.lock"
  flock 7
  if [ -s "$tarball" ]; then
    exec 7>&-
    printf '%s\n' "$tarball"
    return 0
  fi
  mirror=$(e2e_mirror)
  [ -n "$mirror" ] || e2e_die "no APT mirror found in this machine's sources"
  tmp=$(mktemp -d "$E2E_CACHE/build.XXXXXX")
  e2e_log "building the machine root file system with debootstrap from $mirror (a few minutes, once)" >&2
  if ! debootstrap --variant=minbase --include="$E2E_PACKAGES" "$E2E_SUITE" "$tmp/root" "$mirror" \
    >"$tmp/debootstrap.log" 2>&1; then
    tail -n 30 "$tmp/debootstrap.log" >&2
    rm -rf --one-file-system "$tmp"
    exec 7>&-
    e2e_die "debootstrap failed"
  fi
  # No service of the image starts on its own beyond what a server has; the
  # package caches are not needed. The machines share the host's network, so
  # the SSH server the package enabled (on port 22 of every address, with the
  # host keys made here, the same in every machine) stays off unless a case
  # gives it a port and keys of its own (e2e_machine_ssh).
  rm -rf "$tmp/root/var/cache/apt/archives/"*.deb "$tmp/root/var/lib/apt/lists/"*_Packages
  rm -f "$tmp/root/etc/systemd/system/multi-user.target.wants/ssh.service" \
    "$tmp/root/etc/systemd/system/sshd.service" "$tmp/root/etc/systemd/system/sockets.target.wants/ssh.socket" \
    "$tmp/root"/etc/ssh/ssh_host_*
  tar -C "$tmp/root" --numeric-owner -cf "$tmp/rootfs.tar" .
  mv "$tmp/rootfs.tar" "$tarball"
  rm -rf --one-file-system "$tmp"
  exec 7>&-
  e2e_log "cached $tarball" >&2
  printf '%s\n' "$tarball"
}

# --- checks ------------------------------------------------------------------

# check WHAT COMMAND...: counts COMMAND's outcome in passed or failures; a
# failure is listed with the current case at the end of the run.
failures=0
passed=0
current=
results=()

check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
    results+=("FAIL [$current] $what")
    echo "  FAIL: $what"
  fi
}
has() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }
equals() { [ "$1" = "$2" ] || { echo "    got: $1"; echo "    want: $2"; return 1; }; }
in_order() {
  local file=$1 last=0 n line
  shift
  for line in "$@"; do
    n=$(grep -nF -m1 -- "$line" "$file" | cut -d: -f1)
    [ -n "$n" ] && [ "$n" -gt "$last" ] || { echo "    out of order or missing: $line"; return 1; }
    last=$n
  done
}

# Random canaries: none of them may reach an operator's screen or a log.
canary() { printf 'canary-%s-%s' "$1" "$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')"; }

# --- locks ------------------------------------------------------------------

# The Docker lock, then the Apache lock (ports 80/443, pebble, nspawn
# machines), held on descriptors 8 and 9 until the shell exits. Processes this
# run starts get both descriptors closed, so a leftover never holds a lock.
e2e_take_locks() {
  exec 8>/run/lock/quelto-tests-docker.lock
  e2e_log "waiting for /run/lock/quelto-tests-docker.lock"
  flock 8
  exec 9>/run/lock/quelto-tests-apache.lock
  e2e_log "waiting for /run/lock/quelto-tests-apache.lock"
  flock 9
  e2e_record_host_state
}

# e2e_bg LOG CMD...: start CMD in the background, its output in LOG, without
# the lock descriptors; sets E2E_BG_PID.
e2e_bg() {
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1 8>&- 9>&- &
  E2E_BG_PID=$!
}

# e2e_wait_for SECONDS WHAT CMD...: retry CMD until it succeeds.
e2e_wait_for() {
  local limit=$1 what=$2 i
  shift 2
  for ((i = 0; i < limit * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  e2e_die "$what did not come up within ${limit}s"
}

# --- the host's Docker Engine -------------------------------------------------

# A dockerd of this run only: its own data and exec roots, no firewall or
# sysctl change. It runs in a private mount namespace where the machine's data
# directory appears at /var/lib/quelto, so the host paths a container mounts
# are the machine's paths, as on a real server.
e2e_start_host_dockerd() {
  if docker -H unix:///var/run/docker.sock version >/dev/null 2>&1; then
    e2e_die "a Docker daemon already answers on /var/run/docker.sock; this run starts its own"
  fi
  [ ! -e /var/run/docker.sock ] || e2e_die "/var/run/docker.sock exists; is another daemon starting?"
  E2E_DATA=$E2E_WORK/quelto-data
  mkdir -p "$E2E_WORK/docker/data" "$E2E_WORK/docker/exec" "$E2E_DATA"
  echo '{}' >"$E2E_WORK/docker/daemon.json"
  e2e_log "starting the host dockerd (--iptables=false --ip-forward=false, data in $E2E_WORK/docker)"
  e2e_bg "$E2E_WORK/log/dockerd.log" unshare --mount --propagation private -- sh -c '
      mount -t tmpfs -o mode=0755 quelto-e2e /var/lib &&
      mkdir /var/lib/quelto && mount --bind "$1" /var/lib/quelto && shift && exec "$@"' sh \
    "$E2E_DATA" dockerd --host unix:///var/run/docker.sock --group docker \
    --pidfile "$E2E_WORK/docker/dockerd.pid" --data-root "$E2E_WORK/docker/data" \
    --exec-root "$E2E_WORK/docker/exec" --config-file "$E2E_WORK/docker/daemon.json" \
    --iptables=false --ip-forward=false --log-level=warn
  E2E_DOCKERD_PID=$E2E_BG_PID
  e2e_on_teardown e2e_stop_host_dockerd
  e2e_wait_for 60 "the host dockerd" docker info
}

e2e_stop_host_dockerd() {
  [ -n "${E2E_DOCKERD_PID:-}" ] || return 0
  local ids
  ids=$(docker ps -aq 2>/dev/null) && [ -z "$ids" ] || docker rm -f $ids >/dev/null 2>&1 || true
  kill_own "$E2E_DOCKERD_PID" dockerd
  wait "$E2E_DOCKERD_PID" 2>/dev/null || true
  E2E_DOCKERD_PID=
  rm -f /var/run/docker.sock
  e2e_remove_docker0
  rm -rf --one-file-system "$E2E_WORK/docker"
}

# --- the loopback registry and the images ------------------------------------

e2e_start_registry() {
  mkdir -p "$E2E_WORK/registry/store"
  cat >"$E2E_WORK/registry/config.yml" <<YML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $E2E_WORK/registry/store
http:
  addr: $E2E_REGISTRY
YML
  e2e_log "starting the loopback registry on $E2E_REGISTRY"
  e2e_bg "$E2E_WORK/log/registry.log" docker-registry serve "$E2E_WORK/registry/config.yml"
  E2E_REGISTRY_PID=$E2E_BG_PID
  e2e_on_teardown kill_own "\$E2E_REGISTRY_PID" docker-registry
  e2e_wait_for 30 "the registry" curl -fsS "http://$E2E_REGISTRY/v2/"
}

# e2e_push_image NAME CMD-JSON DIR: import DIR as NAME (with its tag) with CMD,
# push it, remove the local copy; prints NAME@sha256:DIGEST.
e2e_push_image() {
  local name=$1 cmd=$2 dir=$3 ref
  tar -C "$dir" -c . | docker import --change "CMD $cmd" - "$name" >/dev/null
  docker push "$name" >/dev/null
  ref=$(docker inspect -f '{{index .RepoDigests 0}}' "$name")
  docker rmi "$name" >/dev/null
  printf '%s@%s\n' "$name" "${ref#*@}"
}

# Everything the machines use from the host, all on 127.0.0.1: the test CAs,
# pebble, a dockerd of the run's own, the loopback registry and the two
# images in it. Call it with the locks held.
e2e_start_host_services() {
  e2e_make_ca
  e2e_start_dns
  e2e_dns_set "$E2E_HOSTNAME" 127.0.0.1
  e2e_start_pebble
  e2e_start_host_dockerd
  e2e_start_registry
  e2e_build_images
}

# The two images the installation runs, made from a static busybox: a GDAL
# image whose gdalinfo prints the pinned version, and a QGIS Server stand-in
# that answers HTTP under /ows/. Sets E2E_GDAL_IMAGE and E2E_QGIS_IMAGE
# (references with their registry digests).
e2e_build_images() {
  local base=$E2E_WORK/images d tool
  for d in gdal qgis; do
    mkdir -p "$base/$d/bin" "$base/$d/usr/bin" "$base/$d/tmp" "$base/$d/data"
    cp /bin/busybox "$base/$d/bin/busybox"
    for tool in sh echo cat httpd sleep ls; do ln -s busybox "$base/$d/bin/$tool"; done
  done
  cat >"$base/gdal/usr/bin/gdalinfo" <<'SH'
#!/bin/sh
# Stand-in for GDAL's gdalinfo: reports the pinned release.
case "$1" in
  --version) echo "GDAL 3.13.3, released 2026/05/04" ;;
  *) echo "gdalinfo stand-in: only --version is supported" >&2; exit 1 ;;
esac
SH
  chmod 0755 "$base/gdal/usr/bin/gdalinfo"
  mkdir -p "$base/qgis/www/ows"
  echo "QGIS Server stand-in" >"$base/qgis/www/ows/index.html"
  e2e_log "pushing the GDAL and QGIS Server stand-in images to $E2E_REGISTRY"
  E2E_GDAL_IMAGE=$(e2e_push_image "$E2E_REGISTRY/quelto/quelto-gdal:3.13.3-1" '["sleep","3600"]' "$base/gdal")
  E2E_QGIS_IMAGE=$(e2e_push_image "$E2E_REGISTRY/qgis/qgis-server:ltr" \
    '["httpd","-f","-p","80","-h","/www"]' "$base/qgis")
  e2e_log "  $E2E_GDAL_IMAGE"
  e2e_log "  $E2E_QGIS_IMAGE"
}

# e2e_image_by_name REF: REF (from e2e_push_image) with the registry's name
# in place of its address; the digest stays, as it is the manifest's.
e2e_image_by_name() { printf '%s\n' "$E2E_REGISTRY_NAME:${E2E_REGISTRY##*:}/${1#"$E2E_REGISTRY"/}"; }

# --- pebble, the ACME server, and its DNS ----------------------------------------

# The DNS of the run: pebble-challtestsrv, on a loopback address of its own at
# port 53 (a resolv.conf names no port), for pebble and for the machines.
E2E_DNS_ADDR=127.0.9.53
E2E_DNS_API=127.0.0.1:8055
E2E_ACME_DIRECTORY=https://127.0.0.1:14000/dir
# Where a machine keeps the CA of pebble's listener: outside its trust store,
# so Certbot reaches pebble only through the CA bundle quelto-setup hands it.
E2E_ACME_CA_BUNDLE=/usr/local/share/quelto-e2e/acme-listener-ca.pem
# What every quelto-setup run in a machine is given, as a provisioning system
# would give it: the ACME server and the CA bundle for it.
E2E_ACME_ENV=(QUELTO_SETUP_ACME_SERVER=$E2E_ACME_DIRECTORY
  QUELTO_SETUP_ACME_CA_BUNDLE=$E2E_ACME_CA_BUNDLE)

# e2e_ca DIR CN: a CA in DIR with a listener certificate for 127.0.0.1 and
# localhost.
e2e_ca() {
  local d=$1
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$d/listener.key" \
    -out "$d/listener.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$d/ext.cnf"
  openssl x509 -req -in "$d/listener.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/listener.pem" >/dev/null 2>&1
}

# The test CAs of this run's listeners: one for the APT repository, trusted
# in the machines' stores, and one for pebble's API, which they do not trust.
e2e_make_ca() {
  e2e_ca "$E2E_WORK/ca" "Quelto e2e listener CA"
  e2e_ca "$E2E_WORK/acme-ca" "Quelto e2e ACME listener CA"
}

# pebble-challtestsrv answering DNS only, with no address for a name it has no
# record of.
e2e_start_dns() {
  local d=$E2E_WORK/dns
  mkdir -p "$d"
  e2e_log "starting pebble-challtestsrv (DNS on $E2E_DNS_ADDR:53, records through $E2E_DNS_API)"
  e2e_bg "$d/challtestsrv.log" pebble-challtestsrv -http01 "" -https01 "" -tlsalpn01 "" \
    -dns01 "$E2E_DNS_ADDR:53" -defaultIPv4 "" -defaultIPv6 "" -management "$E2E_DNS_API"
  E2E_DNS_PID=$E2E_BG_PID
  e2e_on_teardown kill_own "\$E2E_DNS_PID" pebble-challtestsrv
  e2e_wait_for 30 "pebble-challtestsrv" curl -fsS -o /dev/null -d '{"host":"ready.e2e.test."}' \
    "http://$E2E_DNS_API/clear-a"
}

# e2e_dns_set NAME ADDRESS...: NAME's A and AAAA records are exactly the
# addresses given (none: no record at all).
e2e_dns_set() {
  local name=$1 v4=() v6=() a list
  shift
  for a in "$@"; do
    case $a in
      *:*) v6+=("\"$a\"") ;;
      *) v4+=("\"$a\"") ;;
    esac
  done
  curl -fsS -o /dev/null -d "{\"host\":\"$name.\"}" "http://$E2E_DNS_API/clear-a" &&
    curl -fsS -o /dev/null -d "{\"host\":\"$name.\"}" "http://$E2E_DNS_API/clear-aaaa" ||
    e2e_die "pebble-challtestsrv refused to clear the records of $name"
  if [ ${#v4[@]} -gt 0 ]; then
    list=$(IFS=,; echo "${v4[*]}")
    curl -fsS -o /dev/null -d "{\"host\":\"$name.\",\"addresses\":[$list]}" \
      "http://$E2E_DNS_API/add-a" || e2e_die "pebble-challtestsrv refused an A record for $name"
  fi
  if [ ${#v6[@]} -gt 0 ]; then
    list=$(IFS=,; echo "${v6[*]}")
    curl -fsS -o /dev/null -d "{\"host\":\"$name.\",\"addresses\":[$list]}" \
      "http://$E2E_DNS_API/add-aaaa" || e2e_die "pebble-challtestsrv refused an AAAA record for $name"
  fi
}

# pebble validating every challenge for real: HTTP-01 on port 80 of the
# address the run's DNS gives the name, that is the machine's Apache. It
# reuses no valid authorization, so every order is validated again and
# Certbot's dry run (which deactivates a reused one and orders anew) places
# exactly one order.
e2e_start_pebble() {
  local d=$E2E_WORK/pebble
  mkdir -p "$d"
  cat >"$d/pebble.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$E2E_WORK/acme-ca/listener.pem", "privateKey": "$E2E_WORK/acme-ca/listener.key",
  "httpPort": 80, "tlsPort": 443, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
  e2e_log "starting pebble on 127.0.0.1:14000 (real validation, DNS $E2E_DNS_ADDR:53)"
  e2e_bg "$d/pebble.log" env PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0 \
    pebble -config "$d/pebble.json" -dnsserver "$E2E_DNS_ADDR:53"
  E2E_PEBBLE_PID=$E2E_BG_PID
  e2e_on_teardown kill_own "\$E2E_PEBBLE_PID" pebble
  e2e_wait_for 30 "pebble" curl -fsS --cacert "$E2E_WORK/acme-ca/ca.pem" -o "$d/root.pem" \
    https://127.0.0.1:15000/roots/0
}

# Certificates pebble has issued so far (a witness of Certbot calls).
e2e_pebble_issued() { grep -c 'Issued certificate' "$E2E_WORK/pebble/pebble.log" || true; }

# Orders placed at pebble so far: it logs one line per new order.
e2e_pebble_orders() { grep -c 'Added order ' "$E2E_WORK/pebble/pebble.log" || true; }

# --- the machine ----------------------------------------------------------------

# e2e_machine_prepare NAME: unpack the root file system for machine NAME and
# set E2E_ROOT. The machine resolves names through the run's DNS (its own
# /etc/hosts has only localhost and its name), trusts the APT listener's CA
# and pebble's root in its own store, and keeps the CA of pebble's API at
# E2E_ACME_CA_BUNDLE; the host's files stay untouched.
e2e_machine_prepare() {
  local name=$1 tarball
  tarball=$(e2e_rootfs_tarball)
  E2E_MACHINE=$name
  E2E_ROOT=$E2E_WORK/machines/$name
  mkdir -p "$E2E_ROOT"
  tar -C "$E2E_ROOT" --numeric-owner -xf "$tarball"
  printf '%s\n' "$name" >"$E2E_ROOT/etc/hostname"
  printf '127.0.0.1 localhost %s\n::1 localhost\n' "$name" >"$E2E_ROOT/etc/hosts"
  rm -f "$E2E_ROOT/etc/resolv.conf"
  printf 'nameserver %s\n' "$E2E_DNS_ADDR" >"$E2E_ROOT/etc/resolv.conf"
  E2E_NSPAWN_EXTRA+=(--resolv-conf=off)
  cp "$E2E_WORK/ca/ca.pem" "$E2E_ROOT/usr/local/share/ca-certificates/quelto-e2e-listener.crt"
  if [ -s "$E2E_WORK/pebble/root.pem" ]; then
    cp "$E2E_WORK/pebble/root.pem" "$E2E_ROOT/usr/local/share/ca-certificates/quelto-e2e-pebble.crt"
  fi
  chroot "$E2E_ROOT" update-ca-certificates >/dev/null 2>&1
  install -D -m 0644 "$E2E_WORK/acme-ca/ca.pem" "$E2E_ROOT$E2E_ACME_CA_BUNDLE"
  # A release whose systemd needs the unified cgroup hierarchy gets it.
  [ "$E2E_SUITE" = bookworm ] || E2E_NSPAWN_ENV+=(SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1)
  # Only what the test brings in is installed later: no package index to
  # fetch from the internet inside the machine.
  rm -f "$E2E_ROOT/etc/apt/sources.list" "$E2E_ROOT/etc/apt/sources.list.d/debian.sources"
}

# e2e_machine_libraries BINARY...: the host's copies of the shared libraries
# the binaries need and the machine's release does not have (another soname),
# in the machine's /usr/local/lib.
e2e_machine_libraries() {
  local bin lib missing
  for bin in "$@"; do
    missing=$(chroot "$E2E_ROOT" ldd "$bin" | awk '$2 == "=>" && $3 == "not" { print $1 }')
    for lib in $missing; do
      [ -e "$E2E_ROOT/usr/local/lib/$lib" ] && continue
      lib=$(ldconfig -p | awk -v n="$lib" '$1 == n && /x86-64/ { print $NF; exit }')
      [ -n "$lib" ] || e2e_die "$bin needs a library this host does not have either"
      cp -L "$lib" "$E2E_ROOT/usr/local/lib/"
    done
  done
  chroot "$E2E_ROOT" ldconfig
  for bin in "$@"; do
    if chroot "$E2E_ROOT" ldd "$bin" | grep -q 'not found'; then
      chroot "$E2E_ROOT" ldd "$bin" >&2
      e2e_die "$bin still misses libraries in the machine"
    fi
  done
}

# e2e_machine_host_docker: give the prepared machine the host's engine: the
# client, the socket (bound at boot), a docker group with the socket's gid and
# a docker unit that stands for the engine outside, so units that require
# docker.service start as on a server with a local engine.
e2e_machine_host_docker() {
  local gid
  gid=$(stat -c %g /var/run/docker.sock)
  cp /usr/bin/docker "$E2E_ROOT/usr/bin/docker"
  chroot "$E2E_ROOT" groupadd -o -g "$gid" docker
  cat >"$E2E_ROOT/etc/systemd/system/docker.service" <<'UNIT'
[Unit]
Description=Docker Engine of the host, reached through /run/docker.sock

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/bin/docker version

[Install]
WantedBy=multi-user.target
UNIT
  ln -s /etc/systemd/system/docker.service \
    "$E2E_ROOT/etc/systemd/system/multi-user.target.wants/docker.service"
  E2E_NSPAWN_EXTRA+=(--bind=/run/docker.sock --bind="$E2E_DATA:/var/lib/quelto")
}

# e2e_install_app PACKAGE-DIR: install the stand-in application as its own
# package would: executable, units, scripts, templates, the runtime manifest
# pinning this run's images, the service account and its configuration
# directory.
e2e_install_app() {
  local pkg=$1 r=$E2E_ROOT
  install -m 0755 "$pkg/bin/quelto" "$r/usr/bin/quelto"
  install -m 0644 "$pkg/systemd/quelto.service" "$pkg/systemd/quelto-qgis.service" \
    "$r/lib/systemd/system/"
  install -d "$r/usr/lib/quelto" "$r/usr/share/quelto/apache"
  install -m 0755 "$pkg/lib/qgis-sidecar.sh" "$pkg/lib/install-sync-runtime.sh" "$r/usr/lib/quelto/"
  install -m 0644 "$pkg"/share/apache/*.conf "$r/usr/share/quelto/apache/"
  {
    echo "# Runtime pins of this installation: images from the loopback registry."
    grep -vE '^(#|GDAL_IMAGE=|QGIS_IMAGE=)' "$pkg/share/runtime.env"
    echo "GDAL_IMAGE=$E2E_GDAL_IMAGE"
    echo "QGIS_IMAGE=$E2E_QGIS_IMAGE"
  } >"$r/usr/share/quelto/runtime.env"
  chmod 0644 "$r/usr/share/quelto/runtime.env"
  e2e_machine_libraries /usr/bin/quelto
  chroot "$r" useradd --system --user-group --home-dir /var/lib/quelto --no-create-home \
    --shell /usr/sbin/nologin quelto
  # The service reads its env file there; the package gives the directory to
  # its group, and quelto-setup keeps an existing directory's owner.
  chroot "$r" install -d -m 0750 -o root -g quelto /etc/quelto
}

# e2e_install_tool BINARY: the operator's copy of quelto-setup.
e2e_install_tool() {
  install -m 0755 "$1" "$E2E_ROOT/usr/local/sbin/quelto-setup"
  e2e_machine_libraries /usr/local/sbin/quelto-setup
}

# e2e_machine_boot: boot the prepared machine and wait until its systemd runs.
# Sets E2E_NSPAWN_PID and E2E_INIT (the machine's init as seen on the host).
e2e_machine_boot() {
  local i children
  e2e_log "booting machine $E2E_MACHINE"
  e2e_bg "$E2E_WORK/log/nspawn-$E2E_MACHINE.log" env ${E2E_NSPAWN_ENV[@]+"${E2E_NSPAWN_ENV[@]}"} \
    systemd-nspawn -D "$E2E_ROOT" --boot --register=no --keep-unit --machine="$E2E_MACHINE" \
    ${E2E_NSPAWN_EXTRA[@]+"${E2E_NSPAWN_EXTRA[@]}"}
  E2E_NSPAWN_PID=$E2E_BG_PID
  e2e_on_teardown e2e_machine_down
  E2E_INIT=
  for ((i = 0; i < 300; i++)); do
    children=$(cat /proc/"$E2E_NSPAWN_PID"/task/*/children 2>/dev/null || true)
    children=${children%% *}
    if [ -n "$children" ]; then
      E2E_INIT=$children
      break
    fi
    [ -d "/proc/$E2E_NSPAWN_PID" ] || break
    sleep 0.1
  done
  [ -n "$E2E_INIT" ] || {
    tail -n 20 "$E2E_WORK/log/nspawn-$E2E_MACHINE.log" >&2
    e2e_die "machine $E2E_MACHINE did not start"
  }
  local state=
  for ((i = 0; i < 600; i++)); do
    state=$(e2e_in systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) break ;; esac
    sleep 0.1
  done
  case $state in
    running) ;;
    degraded) e2e_log "machine $E2E_MACHINE is degraded: $(e2e_in systemctl --failed --no-legend --plain | tr '\n' ' ')" ;;
    *) e2e_die "machine $E2E_MACHINE did not finish booting (state: ${state:-none})" ;;
  esac
  e2e_log "machine $E2E_MACHINE is up (systemd: $state)"
}

# e2e_in CMD...: run CMD inside the machine as root with a clean environment,
# as an operator's root shell there would. e2e_in_argv sets E2E_IN_ARGV to
# the same prefix, for callers that need the process itself (its PID).
e2e_in_argv() {
  E2E_IN_ARGV=(nsenter -t "$E2E_INIT" -a env -i PATH="$E2E_PATH" LANG=C.UTF-8 HOME=/root
    "TERM=${1:-dumb}")
}
e2e_in() {
  local E2E_IN_ARGV
  e2e_in_argv
  "${E2E_IN_ARGV[@]}" "$@"
}

e2e_machine_down() {
  [ -n "${E2E_NSPAWN_PID:-}" ] || return 0
  local i
  if [ -d "/proc/$E2E_NSPAWN_PID" ]; then
    e2e_in systemctl poweroff >/dev/null 2>&1 || true
    for ((i = 0; i < 300; i++)); do
      [ -d "/proc/$E2E_NSPAWN_PID" ] || break
      [ "$(awk '{print $3}' "/proc/$E2E_NSPAWN_PID/stat" 2>/dev/null)" = Z ] && break
      sleep 0.1
    done
    kill_own "$E2E_NSPAWN_PID" systemd-nspawn
  fi
  wait "$E2E_NSPAWN_PID" 2>/dev/null || true
  E2E_NSPAWN_PID=
  E2E_INIT=
  rmdir "/run/systemd/nspawn/propagate/$E2E_MACHINE" 2>/dev/null || true
  # Whatever the machine ran on the host's engine goes with it.
  if [ -n "${E2E_DOCKERD_PID:-}" ]; then
    local ids
    ids=$(docker ps -aq 2>/dev/null || true)
    [ -z "$ids" ] || docker rm -f $ids >/dev/null 2>&1 || true
    ids=$(docker images -q 2>/dev/null | sort -u || true)
    [ -z "$ids" ] || docker rmi -f $ids >/dev/null 2>&1 || true
  fi
  if [ -n "${E2E_DATA:-}" ] && [ -d "$E2E_DATA" ]; then
    find "$E2E_DATA" -mindepth 1 -delete
    chown root:root "$E2E_DATA"
    chmod 0755 "$E2E_DATA"
  fi
  if [ -n "${E2E_ROOT:-}" ] && [ -d "$E2E_ROOT" ]; then
    if findmnt -R "$E2E_ROOT" >/dev/null 2>&1; then umount -R "$E2E_ROOT" || true; fi
    rm -rf --one-file-system "$E2E_ROOT"
  fi
  # An engine inside the machine made docker0 in the shared network; the
  # host's own engine keeps its bridge until it stops.
  [ -n "${E2E_DOCKERD_PID:-}" ] || e2e_remove_docker0
  E2E_NSPAWN_EXTRA=()
  E2E_NSPAWN_ENV=()
}

# --- a local stand-in for Docker's APT repository ------------------------------

E2E_APT_PORT=${QUELTO_E2E_APT_PORT:-9443}

# e2e_equivs DIR NAME DEPENDS POSTINST SRC:DESTDIR...: build package NAME in
# DIR carrying the given files (a file's name is kept).
e2e_equivs() {
  local dir=$1 name=$2 depends=$3 postinst=$4 pair first=1
  shift 4
  mkdir -p "$dir/$name"
  {
    printf 'Section: admin\nPriority: optional\nStandards-Version: 3.9.2\n'
    printf 'Package: %s\nVersion: 5:20.10.24-1~e2e\nArchitecture: amd64\n' "$name"
    printf 'Maintainer: Quelto e2e <e2e@quelto.test>\n'
    [ -z "$depends" ] || printf 'Depends: %s\n' "$depends"
    [ -z "$postinst" ] || printf 'Postinst: %s\n' "$postinst"
    for pair in "$@"; do
      if [ -n "$first" ]; then
        printf 'Files: %s %s\n' "${pair%%:*}" "${pair#*:}"
        first=
      else
        printf ' %s %s\n' "${pair%%:*}" "${pair#*:}"
      fi
    done
    printf 'Description: %s (test stand-in)\n' "$name"
    printf ' Carries the binaries and units of Debian'"'"'s Docker packages under Docker'"'"'s\n'
    printf ' own package name, for tests of the engine installation.\n'
  } >"$dir/$name/control"
  (cd "$dir/$name" && DPKG_DEB_COMPRESSOR_TYPE=gzip DPKG_DEB_COMPRESSOR_LEVEL=1 \
    equivs-build control >build.log 2>&1) || {
    tail -n 20 "$dir/$name/build.log" >&2
    return 1
  }
}

# The five packages under Docker's names, made from the Debian engine's files
# (they cannot depend on docker.io, which conflicts with docker-ce), cached by
# the versions they carry. Prints the directory holding the .deb files.
e2e_docker_debs() {
  local key dir stage
  key=$(dpkg-query -W -f='${Package}=${Version}\n' docker.io containerd runc tini | sha256sum | cut -c1-16)
  dir=$E2E_CACHE/docker-debs-$key
  if [ -f "$dir/done" ]; then
    printf '%s\n' "$dir"
    return 0
  fi
  e2e_log "building the docker-ce stand-in packages with equivs (once)" >&2
  mkdir -p "$E2E_CACHE"
  local final=$dir pids=()
  dir=$(mktemp -d "$E2E_CACHE/debs.XXXXXX")
  stage=$dir/stage
  mkdir -p "$stage/sbin" "$stage/bin" "$stage/unit"
  cp -L /usr/sbin/dockerd /usr/sbin/docker-proxy "$stage/sbin/"
  cp -L /usr/bin/docker-init "$stage/bin/"
  cp -L /lib/systemd/system/docker.service /lib/systemd/system/docker.socket \
    /lib/systemd/system/containerd.service "$stage/unit/"
  cat >"$stage/docker-ce.postinst" <<'SH'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
  getent group docker >/dev/null || addgroup --system docker
  if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
fi
SH
  cat >"$stage/containerd.postinst" <<'SH'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
SH
  e2e_equivs "$dir" docker-ce "containerd.io, docker-ce-cli, libdevmapper1.02.1" \
    "$stage/docker-ce.postinst" \
    "$stage/sbin/dockerd:/usr/sbin/" "$stage/sbin/docker-proxy:/usr/sbin/" \
    "$stage/bin/docker-init:/usr/bin/" "$stage/unit/docker.service:/lib/systemd/system/" \
    "$stage/unit/docker.socket:/lib/systemd/system/" &
  pids+=($!)
  e2e_equivs "$dir" docker-ce-cli "" "" /usr/bin/docker:/usr/bin/ &
  pids+=($!)
  e2e_equivs "$dir" containerd.io "" "$stage/containerd.postinst" \
    /usr/bin/containerd:/usr/bin/ /usr/bin/containerd-shim:/usr/bin/ \
    /usr/bin/containerd-shim-runc-v1:/usr/bin/ /usr/bin/containerd-shim-runc-v2:/usr/bin/ \
    /usr/bin/ctr:/usr/bin/ /usr/sbin/runc:/usr/sbin/ "$stage/unit/containerd.service:/lib/systemd/system/" &
  pids+=($!)
  e2e_equivs "$dir" docker-buildx-plugin "" "" &
  pids+=($!)
  e2e_equivs "$dir" docker-compose-plugin "" "" &
  pids+=($!)
  local failed=0 pid
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" = 0 ] || e2e_die "equivs-build failed"
  mv "$dir"/*/*.deb "$dir/"
  rm -rf "$stage" "$dir"/*/
  touch "$dir/done"
  chmod 0755 "$dir"
  rm -rf "$final"
  mv "$dir" "$final"
  printf '%s\n' "$final"
}

# e2e_apt_key DIR: a throwaway signing key kept in DIR (made once per build
# tree, since the tool built for these tests carries its fingerprint). Sets
# E2E_APT_GNUPG and E2E_APT_FPR.
e2e_apt_key() {
  E2E_APT_GNUPG=$1/gnupg
  if [ ! -s "$1/fingerprint" ]; then
    rm -rf "$E2E_APT_GNUPG"
    mkdir -p "$E2E_APT_GNUPG"
    chmod 0700 "$E2E_APT_GNUPG"
    gpg --homedir "$E2E_APT_GNUPG" --batch --passphrase '' --quick-gen-key \
      'Quelto e2e APT repository <e2e@quelto.test>' ed25519 sign never >/dev/null 2>&1
    gpg --homedir "$E2E_APT_GNUPG" --armor --export >"$1/key.asc"
    gpg --homedir "$E2E_APT_GNUPG" --show-keys --with-colons "$1/key.asc" | awk -F: '$1=="fpr"{print $10; exit}' >"$1/fingerprint"
    gpgconf --homedir "$E2E_APT_GNUPG" --kill gpg-agent >/dev/null 2>&1 || true
  fi
  E2E_APT_FPR=$(cat "$1/fingerprint")
}

# e2e_tool_with_local_apt SOURCE-DIR BUILD-DIR: the tool built with the local
# repository as Docker's APT host and the throwaway key's fingerprint. Prints
# the binary's path.
e2e_tool_with_local_apt() {
  local src=$1 dir=$2
  if ! grep -q QUELTO_DOCKER_APT_HOST "$src/CMakeLists.txt"; then
    echo "this tree has no QUELTO_DOCKER_APT_HOST build setting" >&2
    return 1
  fi
  e2e_log "building quelto-setup for Docker's repository at 127.0.0.1:$E2E_APT_PORT" >&2
  cmake -S "$src" -B "$dir/tool" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUELTO_BUILD_TESTS=OFF -DQUELTO_DOCKER_APT_HOST="127.0.0.1:$E2E_APT_PORT" \
    -DQUELTO_DOCKER_KEY_FINGERPRINT="$E2E_APT_FPR" >"$dir/tool-configure.log" 2>&1 || {
    tail -n 20 "$dir/tool-configure.log" >&2
    return 1
  }
  cmake --build "$dir/tool" --target quelto-setup >"$dir/tool-build.log" 2>&1 || {
    tail -n 30 "$dir/tool-build.log" >&2
    return 1
  }
  printf '%s\n' "$dir/tool/quelto-setup"
}

# e2e_start_apt_repo DEB-DIR: index and sign the packages as Docker's
# repository for Ubuntu noble and serve it on https://127.0.0.1:PORT/linux/ubuntu
# (the key at .../gpg). Needs e2e_apt_key and e2e_make_ca first.
e2e_start_apt_repo() {
  local debs=$1 repo=$E2E_WORK/apt/linux/ubuntu dists
  dists=$repo/dists/noble
  mkdir -p "$repo/pool/stable" "$dists/stable/binary-amd64"
  cp "$debs"/*.deb "$repo/pool/stable/"
  (cd "$repo" && apt-ftparchive packages pool/stable >dists/noble/stable/binary-amd64/Packages)
  gzip -9kf "$dists/stable/binary-amd64/Packages"
  # Release lists the files of the directory it describes: written outside,
  # then moved in.
  apt-ftparchive -o APT::FTPArchive::Release::Origin=Docker -o APT::FTPArchive::Release::Label=Docker \
    -o APT::FTPArchive::Release::Suite=noble -o APT::FTPArchive::Release::Codename=noble \
    -o APT::FTPArchive::Release::Architectures=amd64 -o APT::FTPArchive::Release::Components=stable \
    release "$dists" >"$E2E_WORK/apt/Release"
  mv "$E2E_WORK/apt/Release" "$dists/Release"
  gpg --homedir "$E2E_APT_GNUPG" --batch --yes --local-user "$E2E_APT_FPR" --clearsign \
    -o "$dists/InRelease" "$dists/Release" 2>/dev/null
  gpg --homedir "$E2E_APT_GNUPG" --batch --yes --local-user "$E2E_APT_FPR" --armor --detach-sign \
    -o "$dists/Release.gpg" "$dists/Release" 2>/dev/null
  gpgconf --homedir "$E2E_APT_GNUPG" --kill gpg-agent >/dev/null 2>&1 || true
  gpg --homedir "$E2E_APT_GNUPG" --armor --export "$E2E_APT_FPR" >"$repo/gpg" 2>/dev/null
  gpgconf --homedir "$E2E_APT_GNUPG" --kill gpg-agent >/dev/null 2>&1 || true
  if curl -s -o /dev/null "http://127.0.0.1:$E2E_APT_PORT/" 2>/dev/null ||
    curl -sk -o /dev/null "https://127.0.0.1:$E2E_APT_PORT/" 2>/dev/null; then
    e2e_die "127.0.0.1:$E2E_APT_PORT is taken; set QUELTO_E2E_APT_PORT"
  fi
  e2e_log "serving the signed APT repository on https://127.0.0.1:$E2E_APT_PORT/linux/ubuntu"
  e2e_bg "$E2E_WORK/log/apt-repo.log" /usr/bin/python3 "$E2E_HERE/https_serve.py" "$E2E_WORK/apt" \
    127.0.0.1 "$E2E_APT_PORT" "$E2E_WORK/ca/listener.pem" "$E2E_WORK/ca/listener.key"
  E2E_APT_PID=$E2E_BG_PID
  e2e_on_teardown kill_own "\$E2E_APT_PID" https_serve.py
  e2e_wait_for 30 "the APT repository" curl -fsS --cacert "$E2E_WORK/ca/ca.pem" -o /dev/null \
    "https://127.0.0.1:$E2E_APT_PORT/linux/ubuntu/gpg"
}

# e2e_start_recording_proxy: the recording proxy on 127.0.0.1 (the machine
# shares the host's network); its log of request lines is E2E_PROXY_LOG.
e2e_start_recording_proxy() {
  E2E_PROXY_PORT=${QUELTO_E2E_PROXY_PORT:-9444}
  E2E_PROXY_LOG=$E2E_WORK/proxy-requests.log
  : >"$E2E_PROXY_LOG"
  if curl -s -o /dev/null "http://127.0.0.1:$E2E_PROXY_PORT/" 2>/dev/null; then
    e2e_die "127.0.0.1:$E2E_PROXY_PORT is taken; set QUELTO_E2E_PROXY_PORT"
  fi
  e2e_bg "$E2E_WORK/log/recording-proxy.log" /usr/bin/python3 "$E2E_HERE/recording_proxy.py" \
    127.0.0.1 "$E2E_PROXY_PORT" "$E2E_PROXY_LOG"
  E2E_PROXY_PID=$E2E_BG_PID
  e2e_on_teardown kill_own "\$E2E_PROXY_PID" recording_proxy.py
  e2e_wait_for 30 "the recording proxy" bash -c "exec 3<>/dev/tcp/127.0.0.1/$E2E_PROXY_PORT"
}

# e2e_machine_ubuntu_engine: the prepared machine claims Ubuntu 24.04 (for the
# tool's platform check only) and gets what an engine inside an nspawn
# machine needs: the unified cgroup hierarchy, the capabilities and system
# calls of containers, and no firewall changes. No Docker client is in it.
e2e_machine_ubuntu_engine() {
  rm -f "$E2E_ROOT/etc/os-release"
  cat >"$E2E_ROOT/etc/os-release" <<'OS'
PRETTY_NAME="Ubuntu 24.04 LTS"
NAME="Ubuntu"
VERSION_ID="24.04"
VERSION="24.04 LTS (Noble Numbat)"
VERSION_CODENAME=noble
ID=ubuntu
ID_LIKE=debian
UBUNTU_CODENAME=noble
OS
  mkdir -p "$E2E_ROOT/etc/docker"
  printf '{"iptables": false, "ip-forward": false}\n' >"$E2E_ROOT/etc/docker/daemon.json"
  E2E_NSPAWN_ENV+=(SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1)
  E2E_NSPAWN_EXTRA+=(--capability=CAP_NET_ADMIN,CAP_BPF,CAP_PERFMON "--system-call-filter=@keyring bpf")
}

# --- an SSH server in the machine ----------------------------------------------

E2E_SSH_PORT=${QUELTO_E2E_SSH_PORT:-2222}

# e2e_machine_ssh: the prepared machine gets an SSH server on
# 127.0.0.1:E2E_SSH_PORT (the machine shares the host's network, so never
# port 22) that lets root in with a key made for this run only. The host keys
# the package made when the root file system was built are removed: the
# machine makes its own at boot. Sets E2E_SSH_KEY (the private key's path).
e2e_machine_ssh() {
  local d=$E2E_WORK/ssh
  mkdir -p "$d"
  chmod 0700 "$d"
  E2E_SSH_KEY=$d/id_ed25519
  [ -s "$E2E_SSH_KEY" ] || ssh-keygen -q -t ed25519 -N '' -C "quelto-e2e-$$" -f "$E2E_SSH_KEY"
  if ss -Hltn "sport = :$E2E_SSH_PORT" 2>/dev/null | grep -q .; then
    e2e_die "127.0.0.1:$E2E_SSH_PORT is taken; set QUELTO_E2E_SSH_PORT"
  fi
  rm -f "$E2E_ROOT"/etc/ssh/ssh_host_*
  cat >"$E2E_ROOT/etc/ssh/sshd_config.d/quelto-e2e.conf" <<CONF
# The machine shares the host's network: loopback only, a port of its own.
ListenAddress 127.0.0.1:$E2E_SSH_PORT
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
# No PAM session: pam_loginuid needs an audit capability the machine lacks.
UsePAM no
HostKey /etc/ssh/ssh_host_ed25519_key
CONF
  mkdir -p "$E2E_ROOT/etc/systemd/system/ssh.service.d"
  cat >"$E2E_ROOT/etc/systemd/system/ssh.service.d/quelto-e2e-host-key.conf" <<'UNIT'
[Service]
ExecStartPre=
ExecStartPre=/bin/sh -c 'test -s /etc/ssh/ssh_host_ed25519_key || exec /usr/bin/ssh-keygen -q -t ed25519 -N "" -f /etc/ssh/ssh_host_ed25519_key'
ExecStartPre=/usr/sbin/sshd -t
UNIT
  # The link may be there already (the package enables the unit), pointing
  # at a path of the machine.
  if [ ! -L "$E2E_ROOT/etc/systemd/system/multi-user.target.wants/ssh.service" ]; then
    ln -s /lib/systemd/system/ssh.service "$E2E_ROOT/etc/systemd/system/multi-user.target.wants/ssh.service"
  fi
  install -d -m 0700 "$E2E_ROOT/root/.ssh"
  install -m 0600 "$E2E_SSH_KEY.pub" "$E2E_ROOT/root/.ssh/authorized_keys"
}

# e2e_ssh_known_hosts FILE: after the boot, the machine's own host key as the
# only known host of FILE; fails when sshd does not run.
e2e_ssh_known_hosts() {
  local file=$1 state
  state=$(e2e_in systemctl is-active ssh 2>/dev/null || true)
  if [ "$state" != active ]; then
    e2e_in journalctl -u ssh --no-pager -n 20 >&2 || true
    e2e_die "sshd in machine $E2E_MACHINE is $state"
  fi
  printf '[127.0.0.1]:%s %s\n' "$E2E_SSH_PORT" \
    "$(cut -d' ' -f1,2 "$E2E_ROOT/etc/ssh/ssh_host_ed25519_key.pub")" >"$file"
}
