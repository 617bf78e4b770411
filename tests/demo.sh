#!/usr/bin/env bash
# The tool's main job on a scratch directory: a non-interactive container-mode
# run (no Docker, Apache or systemd is touched) through the path overrides,
# with the stand-in application package's runtime manifest.
#   tests/demo.sh PATH-TO-quelto-setup
set -euo pipefail
bin=${1:?usage: tests/demo.sh PATH-TO-quelto-setup}
here=$(cd "$(dirname "$0")/.." && pwd)
package="$(dirname "$bin")/tests/app/package"
scratch=$(mktemp -d /tmp/quelto-demo.XXXXXX)

# The service user owns the data directory; the demo uses the invoking user
# so that it creates no account on this machine.
user=$(id -un)
group=$(id -gn)
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

echo "Scratch directory: $scratch"
echo
env QUELTO_CONFIG_DIR="$scratch/etc/quelto" \
    QUELTO_SETUP_LOG_DIR="$scratch/log" \
    QUELTO_DATA_DIR="$scratch/var/lib/quelto" \
    QUELTO_SHARE_DIR="$package/share" \
    QUELTO_APACHE_TEMPLATES="$package/share/apache" \
    QUELTO_USER="$user" QUELTO_GROUP="$group" \
    QUELTO_HOST_DATA_DIR=/srv/quelto \
    QUELTO_SETUP_HOSTNAME=quelto.example.org \
    QUELTO_SETUP_ADMIN_USERNAME=admin \
    QUELTO_SETUP_ADMIN_PASSWORD="$password" \
    "$bin" --container --non-interactive

echo
echo "Written files:"
find "$scratch" -printf '%M %u:%g %p\n' | sort -k3
echo
echo "quelto.env without its secret values:"
grep -vE '^(QUELTO_SECRET_KEY|QUELTO_BOOTSTRAP_ADMIN_PASSWORD|QUELTO_SMTP_PASSWORD|QUELTO_GOOGLE_CLIENT_SECRET)=' \
  "$scratch/etc/quelto/quelto.env"
echo "(scratch directory left in place: $scratch)"
