#!/bin/sh
# The folder for the Windows test of a full disk, made on the Linux side,
# where Wine runs: a tmpfs of ROOM bytes mounted on FOLDER (which needs
# root), so that a save that goes past it fails as on a full disk.
#
#   full_disk_folder.sh make FOLDER ROOM
#   full_disk_folder.sh remove FOLDER
#
# Where it cannot be mounted, FOLDER is an ordinary folder and the test
# skips itself.
set -u
folder=$2
case $1 in
  make)
    mountpoint -q "$folder" 2>/dev/null && umount "$folder"
    rm -rf "$folder"
    mkdir -p "$folder" || exit 1
    mount -t tmpfs -o "size=$3" tmpfs "$folder" 2>/dev/null ||
      echo "cannot mount a tmpfs (not root?): the test skips itself"
    ;;
  remove)
    mountpoint -q "$folder" 2>/dev/null && umount "$folder"
    rm -rf "$folder"
    ;;
  *)
    echo "usage: $0 make FOLDER ROOM | remove FOLDER" >&2
    exit 2
    ;;
esac
exit 0
