#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over its committed corpus.
# New inputs go to a scratch folder, so the committed corpus stays as it is.
# Usage: run.sh TARGET_BINARY SECONDS CORPUS_DIR WORK_DIR
set -euo pipefail
bin=$1 secs=$2 corpus=$3 work=$4
mkdir -p "$work/new" "$corpus"
exec "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/new" "$corpus"
