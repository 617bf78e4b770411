#!/usr/bin/env bash
# Checks the provisioning playbook: ansible-playbook --syntax-check, the
# cloud-init example against cloud-init's schema, then two real runs on this
# machine (connection local, as root) that drive the built tool in container
# mode inside a scratch directory of path overrides with a throwaway service
# user. The first run changes the configuration, the rerun
# does not, the outcome comes from the result file, and no password reaches
# the output even at -vvv.
#   playbook_test.sh QUELTO_SETUP_BINARY SHARE_DIR
set -euo pipefail
binary=$1
share=$2
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/quelto-playbook.XXXXXX")
user="qplay-$$"
cleanup() {
  if getent passwd "$user" >/dev/null; then userdel "$user" || true; fi
  if getent group "$user" >/dev/null; then groupdel "$user" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

export HOME="$work/home" ANSIBLE_LOCAL_TEMP="$work/ansible-tmp" ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0
mkdir -p "$HOME"

ansible-playbook --syntax-check -i "$here/inventory.example" "$here/quelto.yml" >"$work/syntax.log" 2>&1 ||
  { cat "$work/syntax.log"; exit 1; }
echo "ok: ansible-playbook --syntax-check"

# The cloud-init example is user data and its boot script is valid bash.
[ "$(head -n 1 "$here/cloud-init.yml")" == "#cloud-config" ] || fail "cloud-init.yml: no #cloud-config line"
/usr/bin/python3 -c '
import sys, yaml
doc = yaml.safe_load(open(sys.argv[1]))
run = [f for f in doc["write_files"] if f["path"].endswith("/run.sh")][0]
sys.stdout.write(run["content"])' "$here/cloud-init.yml" >"$work/run.sh"
bash -n "$work/run.sh" || fail "cloud-init.yml: run.sh does not parse"
# cloud-init's own schema, offline: the example passes, and a file with a
# wrong type fails, so a schema check that accepts anything is caught.
if ! command -v cloud-init >/dev/null 2>&1; then
  fail "cloud-init is not installed: the user data cannot be validated (./dev installs it)"
else
  if cloud-init schema --config-file "$here/cloud-init.yml" >"$work/schema.log" 2>&1; then
    echo "ok: cloud-init schema accepts cloud-init.yml"
  else
    fail "cloud-init schema rejects cloud-init.yml: $(cat "$work/schema.log")"
  fi
  printf '#cloud-config\nruncmd: 5\n' >"$work/bad-cloud-init.yml"
  if cloud-init schema --config-file "$work/bad-cloud-init.yml" >"$work/bad-schema.log" 2>&1; then
    fail "cloud-init schema accepted a runcmd that is no list"
  fi
fi

/usr/sbin/useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
  --user-group "$user"
password="vault-only $RANDOM$RANDOM passphrase"
cat >"$work/vault.yml" <<VAULT
quelto_admin_password: "$password"
VAULT
cat >"$work/inventory" <<INVENTORY
[quelto]
localhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3 ansible_become=false
INVENTORY
sandbox="$work/sandbox"
mkdir -p "$sandbox"
cat >"$work/extra.json" <<JSON
{
  "quelto_vault_file": "$work/vault.yml",
  "quelto_install_package": false,
  "quelto_setup_command": "$binary",
  "quelto_container": true,
  "quelto_result_file": "$work/result.json",
  "quelto_answers_file": "$work/answers",
  "quelto_env_file": "$sandbox/etc/quelto/quelto.env",
  "quelto_setup_extra_env": {
    "QUELTO_CONFIG_DIR": "$sandbox/etc/quelto",
    "QUELTO_SETUP_LOG_DIR": "$sandbox/log",
    "QUELTO_DATA_DIR": "$sandbox/var/lib/quelto",
    "QUELTO_SHARE_DIR": "$share",
    "QUELTO_LIB_DIR": "$sandbox/lib",
    "QUELTO_USER": "$user",
    "QUELTO_GROUP": "$user"
  }
}
JSON

play() { # play LOG [ARG...]: runs the playbook, -vvv, output in LOG
  local log=$1
  shift
  ansible-playbook -vvv -i "$work/inventory" -e "@$work/extra.json" "$@" "$here/quelto.yml" >"$log" 2>&1
}
recap() { grep -E '^localhost +:' "$1" | tr -s ' '; }

# Check mode runs the tool with --plan: it reports the change and makes none.
play "$work/plan-first.log" --check || { cat "$work/plan-first.log"; exit 1; }
case $(recap "$work/plan-first.log") in
  *"changed=1 "*"failed=0 "*) echo "ok: check mode reports that the first run would change something" ;;
  *) fail "check mode before the first run: $(recap "$work/plan-first.log")" ;;
esac
grep -q 'add QUELTO_SECRET_KEY=\[redacted\]' "$work/plan-first.log" || fail "check mode shows no plan"
[ ! -e "$sandbox/etc/quelto" ] || fail "check mode created $sandbox/etc/quelto"

play "$work/first.log" || { cat "$work/first.log"; exit 1; }
case $(recap "$work/first.log") in
  *"changed=1 "*"failed=0 "*) echo "ok: the first run changes the configuration" ;;
  *) fail "first run: $(recap "$work/first.log")" ;;
esac
grep -q '"Quelto Dedicated setup complete."' "$work/first.log" || fail "the summary is not shown"
grep -q 'TLS: external' "$work/first.log" || fail "the TLS state is not reported"
key=$(sed -n 's/^QUELTO_SECRET_KEY=//p' "$sandbox/etc/quelto/quelto.env")
[ ${#key} -eq 64 ] || fail "no secret key in the env file"
[ "$(jq -r '.container_mode, .secret_key_generated, .tls_state' "$work/result.json" | tr '\n' ' ')" \
  == "true true external " ] || fail "result file: $(cat "$work/result.json")"

play "$work/rerun.log" || { cat "$work/rerun.log"; exit 1; }
case $(recap "$work/rerun.log") in
  *"changed=0 "*"failed=0 "*) echo "ok: a rerun with the same answers changes nothing" ;;
  *) fail "rerun: $(recap "$work/rerun.log")" ;;
esac
[ "$(sed -n 's/^QUELTO_SECRET_KEY=//p' "$sandbox/etc/quelto/quelto.env")" == "$key" ] ||
  fail "the rerun replaced the secret key"
[ "$(jq -r .secret_key_generated "$work/result.json")" == false ] || fail "rerun generated a key"

play "$work/plan-rerun.log" --check || { cat "$work/plan-rerun.log"; exit 1; }
case $(recap "$work/plan-rerun.log") in
  *"changed=0 "*"failed=0 "*) echo "ok: check mode after the run reports no change" ;;
  *) fail "check mode after the run: $(recap "$work/plan-rerun.log")" ;;
esac

# A failing run stops the play with the tool's own message.
jq '.quelto_hostname = "not a host name!"' "$work/extra.json" >"$work/bad.json"
if ansible-playbook -i "$work/inventory" -e "@$work/bad.json" "$here/quelto.yml" \
  >"$work/bad.log" 2>&1; then
  fail "a failing quelto-setup did not fail the play"
elif grep -q 'quelto-setup exited 1: Hostname invalid' "$work/bad.log"; then
  echo "ok: a failure stops the play with the tool's message"
else
  fail "failure message: $(grep -i 'msg' "$work/bad.log" | head -3)"
fi

for log in plan-first first rerun plan-rerun bad; do
  if grep -qF "$password" "$work/$log.log"; then fail "the password is in the $log run's output"; fi
done
[ "$failures" -eq 0 ] && echo "ok: the password never reaches the output"
[ ! -e "$work/answers" ] || fail "the answers file was left behind"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
