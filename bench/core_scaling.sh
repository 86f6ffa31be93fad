#!/bin/sh
# The walk at 1, 2, 4, 8 and 12 cores (those the machine has), each count
# pinned with taskset to the first N CPUs: find(1) and du(1) (one thread,
# for reference), the bare metadata walk on N threads, catalog_bench's scan
# (its walk on the agent's own thread count, and its whole scan), and, as
# root, the agent's first scan and unchanged rescan through its API
# (agent_bench with every other phase off). Hot cache: each is run once
# before it is timed.
#
#   bench/core_scaling.sh BUILD_DIR [FILES] [CORES...]
#
# BUILD_DIR holds bench/catalog_bench, bench/bare_walk and bench/agent_bench
# (a release tree); FILES is the bench tree's size (1000000 by default).
set -eu
build=$1
files=${2:-1000000}
shift 2 2>/dev/null || shift $#
cores=${*:-1 2 4 8 12}
have=$(nproc --all)
root=/tmp/lumora-bench/drive-$files
# The agent's state (its catalog index is a few hundred MB) on a RAM disk
# where there is one.
work=/tmp/lumora-core-scaling-$$
[ -d /dev/shm ] && work=/dev/shm/lumora-core-scaling-$$
"$build/bench/catalog_bench" --files "$files" --walk-only --no-find >/dev/null  # makes the tree once

# Wall seconds of a command, best of 3.
best_of_3() {
  best=
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  printf '%.3f' "$best"
}

for n in $cores; do
  [ "$n" -le "$have" ] || continue
  pin="taskset -c 0-$((n - 1))"
  $pin find "$root" -printf '%s\n' >/dev/null
  echo "== $n cores"
  echo "find -printf   $(best_of_3 $pin find "$root" -printf '%s\n') s"
  echo "du -sb         $(best_of_3 $pin du -sb "$root") s"
  $pin "$build/bench/bare_walk" "$root" --threads "$n" --repeat 5
  for _ in 1 2; do $pin "$build/bench/catalog_bench" --files "$files" --no-find | grep -E '^(walk|gzip|scan total)'; done
  if [ "$(id -u)" = 0 ]; then
    $pin "$build/bench/agent_bench" --files "$files" --scans 0 --idle 0 --drives 0 --rounds 0 --no-backup \
      --no-catalog-bench --health-requests 0 --work "$work" 2>&1 |
      grep -E '^(first scan|unchanged|changed)' | sed 's/ (cpu.*//' || true
    rm -rf "$work"
  fi
done
