#!/usr/bin/env bash
# Builds the engine benchmark (Release, in build-bench) and runs it. Not part of the tests.
# Usage: bench/engine/run.sh [--own-server | --service PATH] [--repeat N]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMORVO_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target engine_holder yardstick_holder engine_heartbeat_server
if [ -d server ] && grep -q ry-morvo-service server/CMakeLists.txt 2>/dev/null &&
   grep -q add_executable server/CMakeLists.txt; then
  cmake --build build-bench -j "$(nproc)" --target ry-morvo-service || true
fi
exec python3 bench/engine/bench.py --build build-bench "$@"
