#!/usr/bin/env bash
# Stand-in for the installer of Quelto's native Sync runtime. It installs
# nothing: it prints the steps the real installer takes and exits 0. With
# QUELTO_SYNC_FAIL=1 in its environment it fails instead, so tests can follow
# the installer's failure path.
set -euo pipefail

prefix=/opt/quelto-sync
echo "install-sync-runtime: would install the Sync runtime into $prefix"
if [ "${QUELTO_SYNC_FAIL:-}" = 1 ]; then
  echo "install-sync-runtime: cannot install the Sync runtime (QUELTO_SYNC_FAIL=1)" >&2
  exit 1
fi
echo "install-sync-runtime: would link geodiff and dbsync into /usr/local/bin"
echo "install-sync-runtime: nothing installed (stand-in package)"
