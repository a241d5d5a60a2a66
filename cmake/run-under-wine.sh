#!/bin/sh
# Runs a command under Wine for the tests: "$@" is the wine command, the
# program and its arguments.
#
# Wine now and then fails to start a program at all: the command ends at
# once with a failure status and without a byte of output. Every test
# program prints as soon as it starts, so such a run is tried again, up to
# three times in all; a program that started is never run twice.
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
status=1
for attempt in 1 2 3; do
  "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
    break
  fi
  echo "run-under-wine.sh: no output and status $status (try $attempt): $*" >>"${TALVOR_WINE_LOG:-/dev/null}"
done
cat "$out"
cat "$err" >&2
exit "$status"
