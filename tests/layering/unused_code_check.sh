#!/bin/sh
# Runs a link command (the arguments) with the linker's garbage collection
# of sections reporting what it drops, and fails the link when it drops any
# function of the program's own namespace: every function that the shipped
# executable carries must be called. A member function's name mangles as
# _ZN6talvor... and, const (or volatile, or with a ref-qualifier),
# _ZNK6talvor...: all of them count. Inline functions (sections in a group,
# shown with the group's name in brackets) are left out: every file that
# uses one has its own copy, and the linker keeps only one.
output=$("$@" -Wl,--gc-sections -Wl,--print-gc-sections 2>&1)
status=$?
unused=$(printf '%s\n' "$output" | grep "removing unused section '\.text\._ZN[rVKRO]*6talvor[^[']*' " |
  sed "s/.*'\.text\.\([^']*\)'.*/\1/" | c++filt)
printf '%s\n' "$output" | grep -v "removing unused section" >&2
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
if [ -n "$unused" ]; then
  echo "The executable carries functions that nothing calls:" >&2
  printf '  %s\n' "$unused" >&2
  # The output is not kept, so the next build tries again.
  while [ $# -gt 1 ]; do
    if [ "$1" = "-o" ]; then
      rm -f "$2"
    fi
    shift
  done
  exit 1
fi
