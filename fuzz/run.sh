#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each.
#   fuzz/run.sh BUILD_DIR SECONDS
# A target's seeds, when it has any, are in fuzz/seeds/<target>/ or, when made
# by the build, in BUILD_DIR/seeds/<target>/; new inputs go to a scratch corpus.
set -euo pipefail
build=$1 seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
for target in "$build"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds=()
  for dir in "$here/seeds/$name" "$build/seeds/$name"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  echo "--- $name for ${seconds}s"
  status=0
  "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$corpus/" "$corpus" ${seeds[@]+"${seeds[@]}"} >"$corpus.log" 2>&1 || status=$?
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$corpus.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$corpus.log"
    echo "$name failed (exit $status); inputs kept in $corpus"; exit 1
  fi
  rm -rf "$corpus" "$corpus.log"
done
