#!/usr/bin/env bash
# Measures import_bench against the copy-and-hash baselines on data sets A, B and C, with
# 1 and 2 destinations, alternating the order of the methods from one repetition to the
# next, and prints medians and ratios. See README.md for the meaning of every figure.
#
#   bench/run.sh [--quick] [--runs N] [--sets A,B,C] [--dests 1,2] [--data DIR] [--seed S] [--keep]
#
# Needs root to drop the page cache between measurements (else the numbers are warm and
# the script says so). Writes raw timings to DATA/results/times.tsv.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
data=/work/bench-data
build="$repo/build/bench"
runs=3
sets=A,B,C
dests=1,2
seed=12
scale=1
keep=0

while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) scale=0.125 ;;
    --runs) runs=$2; shift ;;
    --sets) sets=$2; shift ;;
    --dests) dests=$2; shift ;;
    --data) data=$2; shift ;;
    --seed) seed=$2; shift ;;
    --build) build=$2; shift ;;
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
dest_dirs() { local i; for ((i = 1; i <= $1; i++)); do echo "$data/dest$i"; done; }
clean_dests() { rm -rf "$data"/dest[0-9]; sync; }
hash_tree() { find "$@" -type f ! -name '.quarvelline-manifest.jsonl' -print0 | sort -z |
                xargs -0 b3sum --num-threads 1 >/dev/null; }

m_ours() {
  printf '%s\t%s\t' "$1" $(($# - 2)) >>"$jsonl"
  "$bench" --source "$2" $(printf -- '--dest %s ' "${@:3}") >>"$jsonl"
}
m_copy() {  # parallel copy to every destination, then sync (per-file fdatasync for set B)
  local set=$1 src=$2; shift 2
  local d
  for d in "$@"; do
    if [[ $set == B ]]; then python3 "$here/fsync_copy.py" "$src" "$d" & else cp -r "$src" "$d" & fi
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

now() { echo "$EPOCHREALTIME"; }
measure() {  # set dests method rep -- command...
  local set=$1 n=$2 method=$3 rep=$4; shift 5
  drop_caches
  local start end
  start=$(now)
  "$@"
  end=$(now)
  printf '%s\t%s\t%s\t%s\t%s\n' "$set" "$n" "$method" "$rep" "$(echo "$end - $start" | bc)" >>"$times"
  printf '  %-3s %s %-12s rep %s  %6.2f s\n' "$set" "$n" "$method" "$rep" "$(echo "$end - $start" | bc)" >&2
}

# --- the runs ------------------------------------------------------------------------------
methods=(ours copy naive hash_source)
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
          hash_source) measure "$set" "$n" hash_source "$rep" -- m_hash_source "$set" "$src" ;;
        esac
      done
    done
  done
done
clean_dests

{
  echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) vCPU, $(free -g | awk '/Mem:/ {print $2}') GiB RAM," \
       "$(findmnt -no FSTYPE,SOURCE --target "$data"), kernel $(uname -r)"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); runs per figure: $runs; scale: $scale; seed: $seed"
  echo
  python3 "$here/summarize.py" "$times" "$jsonl"
} | tee "$data/results/table.md"

if [[ $keep == 0 ]]; then rm -rf "$data"/set-?; fi
