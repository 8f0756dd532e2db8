#!/usr/bin/env bash
# Terminal output to one WebSocket client: pendrel --headless through the agent bridge
# against ttyd on the same workload, read by the same client, with the plain forkpty loop
# as the baseline of both. Builds ttyd from its public source (../shared/peers beside this checkout)
# into build/ttyd first; needs the Debian packages scripts/deps.sh installs for it.
#
#   bench/ttyd_compare.sh [MiB]       (default 256 MiB per run)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A worktree's shared folder is the one beside the main checkout it belongs to.
main_checkout="$(dirname "$(git -C "$here" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || echo "$here/.git")")"
ttyd_src="${TTYD_SRC:-}"
if [ -z "$ttyd_src" ]; then
  for candidate in "$here/../shared/peers/ttyd" "$main_checkout/../shared/peers/ttyd"; do
    if [ -f "$candidate/CMakeLists.txt" ]; then ttyd_src="$candidate"; break; fi
  done
fi
if [ -z "$ttyd_src" ] || [ ! -f "$ttyd_src/CMakeLists.txt" ]; then
  echo "ttyd's source was not found beside the checkout (set TTYD_SRC)" >&2
  exit 1
fi
ttyd_build="$here/build/ttyd"
bench_build="$here/build/bench"

if [ ! -x "$ttyd_build/ttyd" ]; then
  cmake -S "$ttyd_src" -B "$ttyd_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$ttyd_build" -j 2 >/dev/null
fi
if [ ! -x "$bench_build/bench/terminal_bridge_bench" ]; then
  cmake -S "$here" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPENDREL_BUILD_TESTS=OFF -DPENDREL_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$bench_build" -j 2 terminal_bridge_bench >/dev/null
"$bench_build/bench/terminal_bridge_bench" "${1:-256}" --ttyd "$ttyd_build/ttyd"
