#!/usr/bin/env bash
# Runs a command on a machine kept busy the way a build machine is: twice as many loops as cores, half of them
# spinning on the CPU, half streaming over a few hundred MB each (CPU alone hides what a test's time bounds miss;
# memory traffic shows it). The loops stop with the command, and by themselves after the time limit.
#   scripts/busy.sh [-t SECONDS] [-m MB] command [args...]
set -euo pipefail

seconds=1800
mb=300
while getopts "t:m:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    m) mb=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-m MB] command [args...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if (($# == 0)); then
  echo "usage: $0 [-t SECONDS] [-m MB] command [args...]" >&2
  exit 2
fi

loops=$((2 * $(nproc)))
pids=()
stop() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null || true
  ((${#pids[@]})) && wait "${pids[@]}" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

for ((i = 0; i < loops; ++i)); do
  if ((i % 2)); then
    # Writes, then reads, the whole buffer at memory speed, over and over.
    timeout "$seconds" python3 -c '
import ctypes, sys
size = int(sys.argv[1]) << 20
buf = bytearray(size)
addr = ctypes.addressof(ctypes.c_char.from_buffer(buf))
n = 0
while True:
    n = (n + 1) & 0xff
    ctypes.memset(addr, n, size)
    buf.count(b"\0")
' "$mb" &
  else
    timeout "$seconds" bash -c 'while :; do :; done' &
  fi
  pids+=($!)
done

echo "busy.sh: $loops loops ($((loops / 2)) streaming over $mb MB each) for at most $seconds s" >&2
status=0
"$@" || status=$?
echo "busy.sh: load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit "$status"
