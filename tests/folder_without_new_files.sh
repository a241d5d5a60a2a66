#!/bin/sh
# The folder for the Windows test of an output written in place, made on the
# Linux side, where Wine runs: a folder holding an old output (100000 bytes
# of "o") that takes no new file, being immutable (chattr +i), while the
# file in it may still be written.
#
#   folder_without_new_files.sh make FOLDER
#   folder_without_new_files.sh remove FOLDER
#
# Where the file system has no immutable folders, the folder takes new files
# and the test skips itself.
set -u
folder=$2
case $1 in
  make)
    if [ -d "$folder" ]; then
      chattr -i "$folder" 2>/dev/null
      rm -rf "$folder"
    fi
    mkdir -p "$folder" || exit 1
    head -c 100000 /dev/zero | tr '\0' o >"$folder/a.bmp" || exit 1
    chattr +i "$folder" 2>/dev/null || echo "chattr +i failed: the folder still takes new files"
    ;;
  remove)
    chattr -i "$folder" 2>/dev/null
    rm -rf "$folder"
    ;;
  *)
    echo "usage: $0 make|remove FOLDER" >&2
    exit 2
    ;;
esac
