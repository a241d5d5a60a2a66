#!/bin/sh
# Runs the README's sharding recipe as it is written, with GNU parallel, over
# a tree with files at the root and at three levels, and compares what it
# leaves with one run over the whole tree: the same files, byte for byte.
# Usage: sharding_recipe_test.sh <talvor2bmp> <README.md> <work folder>
set -eu
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
tool=$(absolute "$1")
readme=$(absolute "$2")
mkdir -p "$3"
work=$(absolute "$3")
if ! command -v parallel >/dev/null 2>&1; then
  echo "GNU parallel is not installed (apt-get install parallel)" >&2
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/bin" "$work/home/.parallel" "$work/textures"
touch "$work/home/.parallel/will-cite"
ln -s "$tool" "$work/bin/talvor2bmp"
# The recipe: the shell block after the README's marker.
sed -n '/<!-- sharding recipe/,/^```$/p' "$readme" | sed '1,2d;$d' >"$work/recipe.sh"
[ -s "$work/recipe.sh" ] || { echo "no recipe found in $readme" >&2; exit 1; }
# The tree, made from the samples: files at the root and three levels down.
samples=$(dirname "$readme")/samples
cd "$work/textures"
for folder in . world world/city world/city/street ui; do
  mkdir -p "$folder"
  for sample in "$samples"/*.img; do
    cp "$sample" "$folder/$(basename "$sample" .img)-$(echo "$folder" | tr ./ _x).img"
  done
done
cd "$work"
PATH="$work/bin:$PATH" HOME="$work/home" sh "$work/recipe.sh" >"$work/recipe.log" 2>&1 || {
  cat "$work/recipe.log" >&2
  echo "the recipe failed" >&2
  exit 1
}
mkdir -p "$work/whole"
(cd "$work/textures" && "$tool" '**/*.img' ../whole) >"$work/whole.log"
(cd "$work/bmp" && find . -type f | sort) >"$work/recipe.files"
(cd "$work/whole" && find . -type f | sort) >"$work/whole.files"
if ! cmp -s "$work/recipe.files" "$work/whole.files"; then
  diff "$work/whole.files" "$work/recipe.files" >&2 || true
  echo "the recipe's outputs are not those of one run" >&2
  exit 1
fi
[ "$(wc -l <"$work/whole.files")" -gt 0 ] || { echo "nothing converted" >&2; exit 1; }
while read -r file; do
  cmp "$work/bmp/$file" "$work/whole/$file"
done <"$work/whole.files"
echo "the recipe converted $(wc -l <"$work/whole.files") files, as one run does"
