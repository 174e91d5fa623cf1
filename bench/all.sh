#!/usr/bin/env bash
# Runs every bench script in turn; each writes its own section of
# docs/PERFORMANCE.md (and bench/run.sh README.md's table). Arguments are not
# passed on: each script runs at its defaults, a few minutes in all.
#   bench/all.sh
set -euo pipefail
cd "$(dirname "$0")"
for script in run.sh user.sh workloads.sh collection.sh flac.sh flac_encode.sh loudness.sh kernels.sh; do
  echo "== bench/$script"
  bash "$script" >/dev/null
done
echo "docs/PERFORMANCE.md and README.md's table written"
