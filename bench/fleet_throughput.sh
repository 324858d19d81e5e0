#!/usr/bin/env bash
# Conversions per second through nginx with one and then three plyvane-server processes sharing Redis and
# one output folder (deploy/run-local.sh), measured in the same run on loopback. Bounded: REQUESTS conversions
# per configuration from CLIENTS parallel clients, each with a time-out. All clients are one address, so the
# per-client caps are lifted.
#   bench/fleet_throughput.sh [fixture.3mf]     (after make build)
set -euo pipefail
cd "$(dirname "$0")/.."
FIXTURE="${1:-../shared/fixtures/bambu/multicolor-test-coin.3mf}"
PROFILE="${PROFILE:-0.20mm Standard}"
REQUESTS="${REQUESTS:-120}"
CLIENTS="${CLIENTS:-8}"
WORK="$(mktemp -d /tmp/plyv-fleet-bench.XXXXXX)"
fleet_pid=""
cleanup() {
  if [ -n "$fleet_pid" ]; then kill "$fleet_pid" 2>/dev/null || true; wait "$fleet_pid" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run_once() {
  local servers="$1" proxy_port first_port redis_port
  proxy_port="$(free_port)"; redis_port="$(free_port)"
  first_port=$(( 20000 + RANDOM % 20000 ))
  RUN_DIR="$WORK/run-$servers" SERVERS="$servers" FIRST_PORT="$first_port" REDIS_PORT="$redis_port" \
    PROXY_PORT="$proxy_port" RATE_LIMIT_REQUESTS=1000000 MAX_UPLOADS_PER_CLIENT=64 MAX_UPLOADS=64 bash deploy/run-local.sh >"$WORK/fleet-$servers.log" 2>&1 &
  fleet_pid=$!
  for _ in $(seq 1 200); do
    up=0
    for i in $(seq 0 $((servers - 1))); do
      curl -fs -o /dev/null "http://127.0.0.1:$((first_port + i))/api/health" && up=$((up + 1))
    done
    [ "$up" -eq "$servers" ] && curl -fs -o /dev/null "http://127.0.0.1:$proxy_port/api/health" && break
    sleep 0.05
  done
  # Warm-up: every server loads its profiles once.
  for _ in $(seq 1 $((servers * 2))); do
    curl -s -o /dev/null --max-time 60 -F "file=@$FIXTURE" -F "reference_profile=$PROFILE" \
      "http://127.0.0.1:$proxy_port/api/convert"
  done
  local start end ok
  start=$(date +%s.%N)
  seq 1 "$REQUESTS" | xargs -P "$CLIENTS" -I{} curl -s -o /dev/null -w '%{http_code}\n' --max-time 60 \
    -F "file=@$FIXTURE" -F "reference_profile=$PROFILE" "http://127.0.0.1:$proxy_port/api/convert" >"$WORK/codes-$servers"
  end=$(date +%s.%N)
  ok=$(grep -c '^200$' "$WORK/codes-$servers" || true)
  others=$( (grep -v '^200$' "$WORK/codes-$servers" || true) | sort | uniq -c | awk '{printf " %s×%s", $1, $2}')
  [ -z "$others" ] || echo "  other answers:$others"
  python3 -c "import sys; s, ok, n, t = sys.argv[1:]; t = float(t); print(f'{s} server(s): {ok}/{n} conversions in {t:.2f} s = {int(ok) / t:.1f} conversions/s')" \
    "$servers" "$ok" "$REQUESTS" "$(python3 -c "print($end - $start)")"
  kill "$fleet_pid"; wait "$fleet_pid" 2>/dev/null || true; fleet_pid=""
}

echo "fixture: $FIXTURE ($(stat -c %s "$FIXTURE") bytes), $CLIENTS clients, MAX_CONCURRENT_CONVERSIONS=${MAX_CONCURRENT_CONVERSIONS:-2} per server, $(nproc) cores"
run_once 1
run_once 3
