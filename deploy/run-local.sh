#!/usr/bin/env bash
# Three plyvane-server processes, one Redis and nginx in front, all on this machine: the whole site on
# http://127.0.0.1:8080/ (PROXY_PORT=… to change). Ctrl-C stops everything it started.
# Run from the repository after `make build`; state goes to .run/fleet/ (RUN_DIR=… to change).
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$PWD"
RUN_DIR="${RUN_DIR:-$REPO/.run/fleet}"
SERVERS="${SERVERS:-3}"
FIRST_PORT="${FIRST_PORT:-8801}"
REDIS_PORT="${REDIS_PORT:-6390}"
PROXY_PORT="${PROXY_PORT:-8080}"
SERVER_BIN="${SERVER_BIN:-$REPO/build/backend/plyvane-server}"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

[ -x "$SERVER_BIN" ] || { echo "run-local: $SERVER_BIN is not built (make build)" >&2; exit 1; }
mkdir -p "$RUN_DIR/redis" "$RUN_DIR/outputs" "$RUN_DIR/rules" "$RUN_DIR/nginx"
for f in rules_seed/*.yaml; do [ -e "$RUN_DIR/rules/${f##*/}" ] || cp "$f" "$RUN_DIR/rules/"; done

pids=()
stop_all() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait; }
trap stop_all EXIT INT TERM

# Append-only file: a Redis restart finds every job and window again.
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --dir "$RUN_DIR/redis" --appendonly yes --save "" \
  --daemonize no --logfile "$RUN_DIR/redis/redis.log" &
pids+=($!)

upstream=""
for i in $(seq 0 $((SERVERS - 1))); do
  port=$((FIRST_PORT + i))
  root="$RUN_DIR/server-$i"
  mkdir -p "$root"
  PLYV_APP_ROOT="$root" PLYV_PROFILES="$REPO/profiles" PLYV_BAMBU_PROFILES="$REPO/bambu_profiles" \
  PLYV_FRONTEND_DIST="$REPO/frontend/dist" PLYV_RULES="$RUN_DIR/rules" \
  PLYV_REDIS_URL="redis://127.0.0.1:$REDIS_PORT/0" PLYV_SHARED_OUTPUTS="$RUN_DIR/outputs" \
  TRUSTED_PROXIES=127.0.0.1 \
    "$SERVER_BIN" --host 127.0.0.1 --port "$port" >"$root/server.log" 2>&1 &
  pids+=($!)
  upstream+="        server 127.0.0.1:$port max_fails=2 fail_timeout=5s;"$'\n'
done

# deploy/nginx.conf with this run's ports.
awk -v upstream="$upstream" -v listen="        listen 127.0.0.1:$PROXY_PORT;" -v include="$REPO/deploy/plyvane-proxy.conf" '
  /server 127\.0\.0\.1:88[0-9][0-9]/ { if (!done) { printf "%s", upstream; done = 1 } next }
  /listen 127\.0\.0\.1:8080;/ { print listen; next }
  /include plyvane-proxy.conf;/ { print "            include " include ";"; next }
  { print }' deploy/nginx.conf >"$RUN_DIR/nginx/nginx.conf"
"$NGINX" -p "$RUN_DIR/nginx/" -c "$RUN_DIR/nginx/nginx.conf" -e stderr &
pids+=($!)

echo "Plyvane U1: $SERVERS servers behind http://127.0.0.1:$PROXY_PORT/ (logs in $RUN_DIR)"
wait -n || true
