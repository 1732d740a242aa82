#!/usr/bin/env bash
# Measures import_bench against the copy-and-hash baselines on data sets A, B, C and D, with
# 1 and 2 destinations on the data disk and 2 destinations on two devices (the second on
# /dev/shm), alternating the order of the methods from one repetition to the next, and
# prints medians and ratios. With --slow-source it also imports each set from a card
# read at a card reader's speed. See README.md for the meaning of every figure.
#
#   bench/run.sh [--quick | --scale F] [--runs N] [--sets A,B,C,D] [--dests 1,2,shm] [--data DIR] [--seed S]
#                [--slow-source MBPS] [--keep]
#
# Needs root to drop the page cache between measurements (else the numbers are warm and
# the script says so) and for --slow-source (a loop device and a block I/O cgroup).
# Writes raw timings to DATA/results/times.tsv.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
data=/work/bench-data
build="$repo/build/bench"
runs=3
sets=A,B,C,D
dests=1,2,shm
seed=12
slow_rate=
scale=1
keep=0

while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) scale=0.125 ;;
    --scale) scale=$2; shift ;;
    --runs) runs=$2; shift ;;
    --sets) sets=$2; shift ;;
    --dests) dests=$2; shift ;;
    --data) data=$2; shift ;;
    --seed) seed=$2; shift ;;
    --build) build=$2; shift ;;
    --slow-source) slow_rate=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

for tool in b3sum python3 cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: installing $tool" >&2
    case $tool in
      ninja) apt-get install -y ninja-build ;;
      *) apt-get install -y "$tool" ;;
    esac
  fi
done

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVELLINE_TESTS=OFF >/dev/null
cmake --build "$build" --target import_bench -j4 >/dev/null
bench="$build/bench/import_bench"

can_drop=1
[[ -w /proc/sys/vm/drop_caches ]] || { can_drop=0; echo "run.sh: not root, timings are WARM" >&2; }
drop_caches() {
  sync
  if [[ $can_drop == 1 ]]; then echo 3 >/proc/sys/vm/drop_caches; fi
}

mkdir -p "$data/results"
times="$data/results/times.tsv"
jsonl="$data/results/import_bench.jsonl"
: >"$times"
: >"$jsonl"

# --- data sets -----------------------------------------------------------------------------
card_of() { echo "$data/set-$1/card"; }
for set in ${sets//,/ }; do
  stamp="$data/set-$set/params"
  want="seed=$seed scale=$scale"
  if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then continue; fi
  rm -rf "$data/set-$set"
  echo "run.sh: generating set $set ($want)" >&2
  python3 "$here/make_cards.py" --set "$set" --out "$(card_of "$set")" --seed "$seed" --scale "$scale"
  echo "$want" >"$stamp"
done

# --- the methods ---------------------------------------------------------------------------
# Each gets the set, the source card and the destination folders; prints nothing.
# A destination layout: 1 or 2 folders on the data disk, or "shm": one there and one on /dev/shm.
shm_dest=/dev/shm/quarvelline-bench-dest2
dest_dirs() {
  case $1 in
    shm) echo "$data/dest1"; echo "$shm_dest" ;;
    *) local i; for ((i = 1; i <= $1; i++)); do echo "$data/dest$i"; done ;;
  esac
}
clean_dests() { rm -rf "$data"/dest[0-9] "$shm_dest"; sync; }
hash_tree() { find "$@" -type f ! -name '.quarvelline-manifest.jsonl' -print0 | sort -z |
                xargs -0 b3sum --num-threads 1 >/dev/null; }
# Drops the cached pages of every file under the given folders (clean pages: run sync first).
drop_tree_pages() {
  find "$@" -type f -print0 | python3 -c '
import os, sys
for name in sys.stdin.buffer.read().split(b"\0"):
    if name:
        fd = os.open(name, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)'
}

m_ours() {
  printf '%s\t%s\t' "$1" "$n" >>"$jsonl"
  "$bench" --source "$2" $(printf -- '--dest %s ' "${@:3}") >>"$jsonl"
}
m_copy() {  # parallel copy to every destination, then sync (per-file fdatasync for sets B and D)
  local set=$1 src=$2; shift 2
  local d
  for d in "$@"; do
    if [[ $set == [BD] ]]; then python3 "$here/fsync_copy.py" "$src" "$d" & else cp -r "$src" "$d" & fi
  done
  wait
  sync
}
m_readback() { hash_tree "${@:3}"; }  # cold: the copies' pages were dropped before
m_hash_source() { hash_tree "$2"; }
m_naive() {  # one destination after the other, sync, then hash the source and every copy
  local src=$2; shift 2
  local d
  for d in "$@"; do cp -r "$src" "$d"; done
  sync
  hash_tree "$src" "$@"
}
m_naive_cold() {  # the same, but the copies are hashed as read back from their devices
  local src=$2; shift 2
  local d
  for d in "$@"; do cp -r "$src" "$d"; done
  sync
  drop_tree_pages "$@"
  hash_tree "$src" "$@"
}

now() { echo "$EPOCHREALTIME"; }
measure() {  # set dests method rep -- command...
  local set=$1 n=$2 method=$3 rep=$4; shift 5
  drop_caches
  local start end
  start=$(now)
  "$@"
  end=$(now)
  printf '%s\t%s\t%s\t%s\t%s\n' "$set" "$n" "$method" "$rep" "$(echo "$end - $start" | bc)" >>"$times"
  printf '  %-3s %-3s %-12s rep %s  %6.2f s\n' "$set" "$n" "$method" "$rep" "$(echo "$end - $start" | bc)" >&2
}

# --- the runs ------------------------------------------------------------------------------
methods=(ours copy naive naive_cold hash_source)
for set in ${sets//,/ }; do
  src=$(card_of "$set")
  for n in ${dests//,/ }; do
    mapfile -t ds < <(dest_dirs "$n")
    for ((rep = 1; rep <= runs; rep++)); do
      for ((k = 0; k < ${#methods[@]}; k++)); do
        method=${methods[$(((k + rep - 1) % ${#methods[@]}))]}
        clean_dests
        case $method in
          ours) measure "$set" "$n" ours "$rep" -- m_ours "$set" "$src" "${ds[@]}" ;;
          copy) measure "$set" "$n" copy "$rep" -- m_copy "$set" "$src" "${ds[@]}"
                measure "$set" "$n" readback "$rep" -- m_readback "$set" "$src" "${ds[@]}" ;;
          naive) measure "$set" "$n" naive "$rep" -- m_naive "$set" "$src" "${ds[@]}" ;;
          naive_cold) measure "$set" "$n" naive_cold "$rep" -- m_naive_cold "$set" "$src" "${ds[@]}" ;;
          hash_source) measure "$set" "$n" hash_source "$rep" -- m_hash_source "$set" "$src" ;;
        esac
      done
    done
  done
done
clean_dests

# --- a slow source -------------------------------------------------------------------------
# The card is copied onto an ext4 file system on a loop device (direct I/O, so its backing
# file is not cached twice), and the measured commands run in a block I/O cgroup that limits
# reads from that device to MBPS × 10^6 bytes per second: a card reader. The destinations
# stay on the data disk, unthrottled.
slow_loop= slow_mount= slow_cgroup=
slow_cleanup() {
  if [[ -n $slow_mount ]] && mountpoint -q "$slow_mount"; then umount "$slow_mount"; fi
  if [[ -n $slow_loop ]]; then losetup -d "$slow_loop"; fi
  if [[ -n $slow_cgroup && -d $slow_cgroup ]]; then rmdir "$slow_cgroup"; fi
  rm -f "$data/slow-card.img"
  slow_loop= slow_mount= slow_cgroup=
}
in_slow_cgroup() { bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$slow_cgroup" "$@"; }
m_ours_slow() {
  printf '%s\t%s\t' "$1" "$n" >>"$jsonl_slow"
  in_slow_cgroup "$bench" --source "$2" $(printf -- '--dest %s ' "${@:3}") >>"$jsonl_slow"
}
m_read_slow() { in_slow_cgroup find "$2" -type f -exec cat {} + >/dev/null; }

jsonl_slow="$data/results/import_bench_slow.jsonl"
times_slow="$data/results/times_slow.tsv"
: >"$jsonl_slow"
: >"$times_slow"
if [[ -n $slow_rate ]]; then
  if [[ $can_drop == 0 || ! -d /sys/fs/cgroup/blkio ]]; then
    echo "run.sh: --slow-source needs root and the blkio cgroup; skipped" >&2
  else
    trap slow_cleanup EXIT
    for set in ${sets//,/ }; do
      src=$(card_of "$set")
      size_mib=$(($(du -sm "$src" | cut -f1) * 11 / 10 + 128))
      truncate -s "${size_mib}M" "$data/slow-card.img"
      mkfs.ext4 -q -F "$data/slow-card.img"
      slow_loop=$(losetup --find --show --direct-io=on "$data/slow-card.img")
      slow_mount="$data/slow-card"
      mkdir -p "$slow_mount"
      mount "$slow_loop" "$slow_mount"
      cp -a "$src/." "$slow_mount/"
      sync
      slow_cgroup=/sys/fs/cgroup/blkio/quarvelline-bench-$$
      mkdir -p "$slow_cgroup"
      echo "$(lsblk -dno MAJ:MIN "$slow_loop" | tr -d ' ') $((slow_rate * 1000000))" \
        >"$slow_cgroup/blkio.throttle.read_bps_device"
      for n in 1 2; do
        mapfile -t ds < <(dest_dirs "$n")
        for ((rep = 1; rep <= runs; rep++)); do
          for method in $( ((rep % 2)) && echo "ours read" || echo "read ours"); do
            clean_dests
            case $method in
              ours) times=$times_slow measure "$set" "$n" ours "$rep" -- m_ours_slow "$set" "$slow_mount" "${ds[@]}" ;;
              read) times=$times_slow measure "$set" "$n" source_read "$rep" -- m_read_slow "$set" "$slow_mount" ;;
            esac
          done
        done
      done
      clean_dests
      slow_cleanup
    done
    trap - EXIT
  fi
fi

{
  echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) vCPU, $(free -g | awk '/Mem:/ {print $2}') GiB RAM," \
       "$(findmnt -no FSTYPE,SOURCE --target "$data"), kernel $(uname -r)"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); runs per figure: $runs; scale: $scale; seed: $seed"
  echo
  python3 "$here/summarize.py" "$times" "$jsonl"
  if [[ -s $times_slow ]]; then
    echo
    echo "slow source: reads from the card limited to $slow_rate MB/s"
    echo
    python3 "$here/summarize.py" --slow "$times_slow" "$jsonl_slow"
  fi
} | tee "$data/results/table.md"

if [[ $keep == 0 ]]; then rm -rf "$data"/set-?; fi
