#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time over its seeds.
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
# Seeds are read in place: the real fixtures, the crafted hostile inputs, the seeded rules and the
# regression inputs under fuzz/regressions/<target>/; documents that live inside archives are extracted
# once into BUILD_DIR/fuzz-seeds. What a run discovers goes to BUILD_DIR/fuzz-corpus/<target>, and a
# finding (crash, leak, time-out, memory past the limit) to BUILD_DIR/fuzz-findings, failing the run.
# With FUZZ_FRESH_CORPUS=1 (the test run) discoveries go to a folder removed afterwards, so the time stays
# the seeds' replay plus SECONDS however long earlier searches ran.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:?build directory}
SECONDS_EACH=${2:?seconds per target}
shift 2
FIXTURES=${FIXTURES:-$(realpath ../shared/fixtures)}
SEEDS="$BUILD/fuzz-seeds"
CORPUS="$BUILD/fuzz-corpus"
FINDINGS="$BUILD/fuzz-findings"
mkdir -p "$SEEDS" "$CORPUS" "$FINDINGS"

# XML members, colour plans and paint streams of the fixtures; multipart bodies written here.
if [ ! -f "$SEEDS/.done" ]; then
  python3 - "$FIXTURES" "$SEEDS" <<'PY'
import hashlib, os, re, sys, zipfile
fixtures, seeds = sys.argv[1], sys.argv[2]
def put(kind, data):
    os.makedirs(os.path.join(seeds, kind), exist_ok=True)
    with open(os.path.join(seeds, kind, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)
for root, _, files in os.walk(fixtures):
    for name in files:
        if not name.endswith(".3mf"):
            continue
        try:
            archive = zipfile.ZipFile(os.path.join(root, name))
            members = [(i.filename, i.file_size) for i in archive.infolist()]
            for member, size in members:
                if size > 256 * 1024 or not member.endswith((".model", ".xml", ".config", ".rels")):
                    continue
                data = archive.read(member)
                if data.lstrip()[:1] != b"<":
                    continue
                put("xml", data)
                if member.endswith("custom_gcode_per_layer.xml"):
                    put("colour_plan", data)
                for stream in re.findall(rb'(?:paint_color|mmu_segmentation)="([0-9A-Fa-f]{1,64})"', data)[:20]:
                    put("colour_plan", stream)
        except (zipfile.BadZipFile, OSError, RuntimeError, ValueError, NotImplementedError):
            pass
boundary = b"plyvfuzzboundary"
for fields in ([(b"reference_profile", b"0.20mm Standard - Cube"), (b"slot_map", b'{"1": 2}')],
               [(b"advanced_overrides", b"layer_height: 0.2\n"), (b"apply_rules", b"false")]):
    body = b""
    for name, value in fields:
        body += b"--" + boundary + b'\r\nContent-Disposition: form-data; name="' + name + b'"\r\n\r\n' + value + b"\r\n"
    body += b"--" + boundary + b'\r\nContent-Disposition: form-data; name="file"; filename="a.3mf"\r\n'
    body += b"Content-Type: application/octet-stream\r\n\r\nPK\x03\x04data\r\n--" + boundary + b"--\r\n"
    put("multipart", b"multipart/form-data; boundary=" + boundary + b"\n" + body)
put("multipart", b"application/x-www-form-urlencoded\nreference_profile=a%20b&apply_rules=on&slot_map=%7B%7D")
PY
  touch "$SEEDS/.done"
fi

seeds_of() {
  local regressions="fuzz/regressions/$1"
  [ -d "$regressions" ] && echo "$regressions"
  case "$1" in
    settings_reader|conversion) echo "$FIXTURES" ;;
    xml_rewrites) echo "$SEEDS/xml" "$FIXTURES/hostile" ;;
    colour_plan) echo "$SEEDS/colour_plan" ;;
    yaml_options) echo "rules_seed" "$FIXTURES/hostile" ;;
    multipart) echo "$SEEDS/multipart" ;;
  esac
}

# Text targets mutate faster on short inputs; the large crafted documents still seed them, cut to this length.
flags_of() {
  case "$1" in
    yaml_options|colour_plan|multipart|xml_rewrites) echo "-max_len=65536" ;;
  esac
}

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for program in "$BUILD"/fuzz/plyv_fuzz_*; do targets+=("${program##*/plyv_fuzz_}"); done
fi

failed=0
for target in "${targets[@]}"; do
  program="$BUILD/fuzz/plyv_fuzz_$target"
  corpus="$CORPUS/$target"
  if [ "${FUZZ_FRESH_CORPUS:-0}" = 1 ]; then corpus=$(mktemp -d); fi
  mkdir -p "$corpus"
  # shellcheck disable=SC2046
  if "$program" "$corpus" $(seeds_of "$target") $(flags_of "$target") -max_total_time="$SECONDS_EACH" -timeout=10 \
       -rss_limit_mb=2048 -artifact_prefix="$FINDINGS/$target-" -print_final_stats=1 \
       >"$BUILD/fuzz-$target.log" 2>&1; then
    runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$BUILD/fuzz-$target.log" | grep -o '[0-9]*$' || echo "?")
    took=$(grep -ao 'Done [0-9]* runs in [0-9]* second' "$BUILD/fuzz-$target.log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || echo "$SECONDS_EACH")
    echo "fuzz $target: no finding in ${runs} runs (${took} s)"
  else
    echo "fuzz $target: FINDING, see $BUILD/fuzz-$target.log and $FINDINGS/"
    tail -n 30 "$BUILD/fuzz-$target.log"
    failed=1
  fi
  if [ "${FUZZ_FRESH_CORPUS:-0}" = 1 ]; then rm -rf "$corpus"; fi
done
exit $failed
