#!/bin/bash
# The application's own memory before, during and after one import of a card, as a user
# would see it: the program runs on a private virtual display and session bus with its own
# data folder, imports the card automatically when it appears (to two destinations under
# the work folder) and is then left idle. Prints RSS and PSS of the program's process (not
# of its page's web processes nor of its metadata helpers) in MiB, one line per moment.
#
#   bench/app_memory.sh PROGRAM CARD [IMPORTS [WORK]]
#
# PROGRAM is a built or installed `quarvelline`; CARD a folder with a DCIM folder (from
# make_cards.py), moved into the work folder for each import and back afterwards, so WORK
# (default: beside CARD) must be on the same file system. IMPORTS (default 1) inserts the
# card that many times; the imports after the first find every file already copied. Needs
# Xvfb and dbus-daemon.
set -euo pipefail

program=$(realpath "$1")
card=$(realpath "$2")
imports=${3:-1}
work=$(realpath -m "${4:-$(dirname "$card")/app-memory}")
rm -rf "$work"
mkdir -p "$work"/{home,data/com.quarvelline.app,config,cache,runtime,drives,photos,backup}
chmod 700 "$work/runtime"
inserted="$work/drives/CARD"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -d "$inserted" ]; then mv "$inserted" "$card"; fi
}
trap cleanup EXIT

step() {
  printf '{"type": "CopyToDirectory", "destination_root": "%s", "path_template": "%s"}' "$1" \
    "{year}/{month}/{day}/{original_filename}.{original_extension}"
}
pipeline() {
  printf '{"steps": [%s], "enabled": %s, "auto_delete_after_verify": false, "notify_on_start": false,
    "notify_on_complete": false, "notify_on_error": false}' "$1" "$2"
}
cat >"$work/data/com.quarvelline.app/config.json" <<EOF
{"auto_import_mode": "AnyCard",
 "auto_import": $(pipeline "$(step "$work/photos"), $(step "$work/backup")" true),
 "organize": $(pipeline "$(step "")" false),
 "general": {"checksum_algorithm": "Blake3", "log_retention_days": 30, "log_max_size_mb": 100,
   "confirm_before_delete": true, "start_on_boot": false, "onboarding_completed": true, "import_mode": "Serial"}}
EOF

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
pids+=("$(echo "$bus" | sed -n 2p)")

export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime" QUARVELLINE_TEST_DRIVES="$work/drives" GSETTINGS_BACKEND=keyfile
export DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
"$program" >"$work/program.out" 2>&1 &
app=$!
pids+=("$app")

log_has() { cat "$work"/data/com.quarvelline.app/logs/* 2>/dev/null | grep -q "$1"; }
wait_for() {
  for _ in $(seq 1 "$2"); do
    if log_has "$1"; then return 0; fi
    sleep 1
  done
  echo "app_memory: no \"$1\" in the program's log" >&2
  exit 1
}
# "Rss Pss" of the program's process in MiB.
memory() { awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} END {printf "%.0f %.0f", r / 1024, p / 1024}' "/proc/$app/smaps_rollup"; }
report() { read -r rss pss <<<"$(memory)"; printf '%-34s rss %5d MiB  pss %5d MiB\n' "$1" "$rss" "$pss"; }

wait_for "Quarvelline started" 60
sleep 10
report "started, idle"

# The log's lines that end an import.
ended() { cat "$work"/data/com.quarvelline.app/logs/* 2>/dev/null | grep -c "Import complete\|Import finished\|Import cancelled" || true; }

for run in $(seq 1 "$imports"); do
  mv "$card" "$inserted"
  peak_rss=0
  peak_pss=0
  started=$SECONDS
  until [ "$(ended)" -ge "$run" ]; do
    if ((SECONDS - started > 3600)); then
      echo "app_memory: import $run did not end within an hour" >&2
      exit 1
    fi
    read -r rss pss <<<"$(memory)"
    peak_rss=$((rss > peak_rss ? rss : peak_rss))
    peak_pss=$((pss > peak_pss ? pss : peak_pss))
    sleep 0.5
  done
  printf '%-34s rss %5d MiB  pss %5d MiB  (%d s)\n' "import $run (highest)" "$peak_rss" "$peak_pss" $((SECONDS - started))
  sleep 5
  report "5 s after import $run"
  sleep 55
  report "60 s after import $run"
  mv "$inserted" "$card"
  sleep 5
done
