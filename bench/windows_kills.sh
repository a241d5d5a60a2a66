#!/usr/bin/env bash
# Kills the Windows executable under Wine (SIGKILL) at drawn moments of a run
# over many small images and counts what each kill leaves in the output
# folder: hidden temporary files (".<16 hex>.tmp") and outputs that are not
# the complete BMP.
#
#   bench/windows_kills.sh EXE JOBS KILLS [FILES] [SEED]
#
# EXE is talvor2bmp.exe (build/windows), JOBS the -j value, FILES the images
# (copies of samples/tiny.img, default 1500). Needs wine64 and wineserver.
# Runs in a scratch folder with a Wine prefix of its own; prints one line per
# kill and a summary.
set -euo pipefail
exe=$(realpath "$1"); jobs=$2; kills=$3; files=${4:-1500}; RANDOM=${5:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=$work/prefix WINEDEBUG=-all
"$wine" wineboot --init >/dev/null 2>&1
"$server" -w
mkdir "$work/in"
for ((i = 0; i < files; i++)); do cp "$root/samples/tiny.img" "$work/in/f$i.img"; done
cd "$work"
# The complete output, and how long a whole run takes.
mkdir whole
start=$(date +%s%N)
"$wine" "$exe" -j "$jobs" 'in\f0.img' whole >/dev/null
"$wine" "$exe" -j "$jobs" 'in\*.img' whole >/dev/null
took=$(( ($(date +%s%N) - start) / 1000000 ))
"$server" -w
echo "a whole run: ${took} ms"
leftTotal=0; killsLeaving=0; damaged=0; hiddenTotal=0
for ((k = 1; k <= kills; k++)); do
  rm -rf out; mkdir out
  delay=$(( 200 + RANDOM * (took - 200) / 32768 ))  # ms after the start
  "$wine" "$exe" -j "$jobs" 'in\*.img' out >/dev/null &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  "$server" -w  # the server has closed the process's handles
  left=$(ls -A out | grep -cE '^\.[0-9a-f]{16}\.tmp$' || true)
  bad=0
  for f in out/*.bmp; do
    [ -e "$f" ] || continue
    cmp -s "$f" whole/f0.bmp || bad=$((bad + 1))
  done
  outputs=$(ls out | grep -c '\.bmp$' || true)
  # Wine keeps the hidden attribute (2) of a name without a leading dot in
  # the extended attribute user.DOSATTRIB.
  hidden=$(python3 -c '
import os, sys
n = 0
for name in os.listdir("out"):
    if name.endswith(".bmp"):
        try:
            n += int(os.getxattr("out/" + name, "user.DOSATTRIB").split(b"\0")[0], 0) & 2 != 0
        except OSError:
            pass
print(n)')
  echo "kill $k at ${delay} ms: $outputs outputs ($hidden hidden), $left temporary, $bad damaged"
  hiddenTotal=$((hiddenTotal + hidden))
  leftTotal=$((leftTotal + left)); damaged=$((damaged + bad))
  [ "$left" -eq 0 ] || killsLeaving=$((killsLeaving + 1))
done
echo "-j $jobs: $kills kills, $killsLeaving left temporary files ($leftTotal in all), $damaged damaged outputs, $hiddenTotal hidden outputs"
