#!/usr/bin/env bash
# Rebuilds every bundled profile archive from its settings file: build_all.sh PLYVANE_BINARY
set -euo pipefail
cd "$(dirname "$0")/../.."
plyvane="$1"
for dir in profiles bambu_profiles; do
  for settings in "$dir"/src/*.json; do
    name="$(basename "$settings" .json)"
    "$plyvane" profile build "$settings" -o "$dir/$name.3mf"
  done
done
