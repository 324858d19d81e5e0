#!/usr/bin/env bash
# Installs the built .deb packages into an empty root and checks them as an operator would: the dependencies
# resolve on this machine, the unit verifies, lintian is clean, and the installed server, reading only the
# installed settings file and data, answers health, profiles, rules, the web page and its metrics.
set -euo pipefail
PACKAGES=${1:?usage: test-package.sh PACKAGES_DIR}
PACKAGES=$(cd "$PACKAGES" && pwd)
ROOT=$(mktemp -d)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$ROOT"
}
trap cleanup EXIT
fail() { echo "test-package: $*" >&2; exit 1; }
step() { echo "== $*"; }

shopt -s nullglob
debs=("$PACKAGES"/plyvane_*.deb "$PACKAGES"/plyvane-desktop_*.deb)
[ -f "${debs[0]:-}" ] || fail "no plyvane_*.deb in $PACKAGES"

step "lintian"
# Every tag left is explained in the package's own overrides file (packaging/lintian-overrides*).
lintian --fail-on error,warning "${debs[@]}"

step "dependencies resolve on this machine"
apt-get install --simulate --no-install-recommends "${debs[@]}" > "$ROOT/apt.log" 2>&1 || { cat "$ROOT/apt.log"; fail "dependencies"; }

step "dpkg -i into an empty root"
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates" "$ROOT/var/lib/dpkg/triggers"
touch "$ROOT/var/lib/dpkg/status"
# The libraries come from this machine, not the empty root; the maintainer scripts see DPKG_ROOT and leave the
# machine's own systemd alone.
dpkg --root="$ROOT" --force-script-chrootless --force-depends --log=/dev/null -i "${debs[@]}" > "$ROOT/dpkg.log" 2>&1 ||
  { cat "$ROOT/dpkg.log"; fail "dpkg -i"; }
dpkg --root="$ROOT" -s plyvane | grep -q '^Status: install ok installed' || fail "plyvane not installed"
for f in /usr/bin/plyvane /usr/bin/plyvane-server /lib/systemd/system/plyvane.service /etc/default/plyvane \
         /usr/share/man/man1/plyvane.1.gz /usr/share/man/fr/man1/plyvane-server.1.gz \
         /usr/share/bash-completion/completions/plyvane /usr/share/plyvane/rules_seed/petg.yaml; do
  [ -e "$ROOT$f" ] || fail "missing $f"
done
grep -qx /etc/default/plyvane "$ROOT/var/lib/dpkg/info/plyvane.conffiles" || fail "/etc/default/plyvane is no conffile"
"$ROOT/usr/bin/plyvane" --version | grep -qx "plyvane [0-9.]*" || fail "plyvane --version"
"$ROOT/usr/bin/plyvane-server" --version | grep -qx "plyvane-server [0-9.]*" || fail "plyvane-server --version"
MANPATH="$ROOT/usr/share/man" man -P cat plyvane 2>/dev/null | grep -q -- "--profile" || fail "man plyvane shows no options"
LANGUAGE=fr MANPATH="$ROOT/usr/share/man" man -L fr -P cat plyvane 2>/dev/null | grep -q "Utilisation" ||
  fail "man -L fr plyvane is not French"
if [ -e "$ROOT/usr/bin/PlyvaneU1" ]; then
  "$ROOT/usr/bin/PlyvaneU1" --version | grep -qx "PlyvaneU1 [0-9.]*" || fail "PlyvaneU1 --version"
  "$ROOT/usr/bin/relaybox" --version | grep -qx "relaybox [0-9.]*" || fail "relaybox --version"
  grep -qx 'Exec="/usr/bin/PlyvaneU1"' "$ROOT/usr/share/applications/plyvane-u1.desktop" || fail "desktop entry Exec"
fi
bash -c "source /usr/share/bash-completion/bash_completion 2>/dev/null; source '$ROOT/usr/share/bash-completion/completions/plyvane'; complete -p plyvane plyvane-server" >/dev/null ||
  fail "bash completion does not register"

step "systemd-analyze verify"
# The unit as installed, its executables looked up in the root.
mkdir -p "$ROOT/verify"
sed "s|/usr/bin/plyvane-server|$ROOT/usr/bin/plyvane-server|" "$ROOT/lib/systemd/system/plyvane.service" > "$ROOT/verify/plyvane.service"
MANPATH="$ROOT/usr/share/man" systemd-analyze verify "$ROOT/verify/plyvane.service"
for setting in Type=notify DynamicUser=yes StateDirectory=plyvane CacheDirectory=plyvane ProtectSystem=strict \
               NoNewPrivileges=yes PrivateTmp=yes Restart=on-failure EnvironmentFile=/etc/default/plyvane; do
  grep -qx "$setting" "$ROOT/lib/systemd/system/plyvane.service" || fail "unit lacks $setting"
done

step "the installed server on the installed settings"
# /etc/default/plyvane as systemd reads it, every absolute folder moved into the root; the state and cache
# folders are the ones systemd would make.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$ROOT/var/lib/plyvane" "$ROOT/var/cache/plyvane"
env_args=()
while IFS= read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  name=${line%%=*}; value=${line#*=}
  case "$value" in /*) value="$ROOT$value" ;; esac
  [ "$name" = PLYV_PORT ] && value=$port
  env_args+=("$name=$value")
done < "$ROOT/etc/default/plyvane"
# The unit's seeding of the rules, with its own command line.
seed=$(sed -n 's/^ExecStartPre=//p' "$ROOT/lib/systemd/system/plyvane.service")
rules_dir="$ROOT/var/lib/plyvane/rules"
seed=${seed//\$\{PLYV_RULES\}/$rules_dir}
seed=${seed//\/usr\/share/$ROOT/usr/share}
$seed
echo "# edited by the operator" >> "$rules_dir/petg.yaml"
$seed   # a second start keeps the edit
grep -q "edited by the operator" "$rules_dir/petg.yaml" || fail "a restart overwrote an edited rule"

env -i PATH=/usr/bin:/bin "${env_args[@]}" "$ROOT/usr/bin/plyvane-server" > "$ROOT/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/api/health" > "$ROOT/health.json" 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$ROOT/server.log"; fail "the server stopped"; }
  sleep 0.1
done
grep -q '"status": *"ok"' "$ROOT/health.json" || { cat "$ROOT/server.log"; fail "no healthy answer"; }
bundled=$(find "$ROOT/usr/share/plyvane/profiles" -name '*.3mf' | wc -l)
listed=$(curl -fs "http://127.0.0.1:$port/api/profiles" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$bundled" -gt 0 ] && [ "$listed" -eq "$bundled" ] || fail "profiles: $listed listed, $bundled installed"
curl -fs "http://127.0.0.1:$port/api/rules" | grep -q petg || fail "the seeded rules are not served"
curl -fs "http://127.0.0.1:$port/" | grep -qi "<html" || fail "the installed web interface is not served"
curl -fs "http://127.0.0.1:$port/api/openapi.json" | grep -q '"openapi": "3.1.0"' || fail "no API document"
curl -fs "http://127.0.0.1:$port/metrics" > "$ROOT/metrics.txt" || fail "no /metrics"
promtool check metrics < "$ROOT/metrics.txt" || fail "promtool rejects /metrics"
[ -z "$(find "$ROOT/usr" -newer "$ROOT/health.json" -type f)" ] || fail "the server wrote below /usr"
echo "test-package: all checks passed"
