#!/usr/bin/env bash
# Copies the page's web fonts from the npm packages (installed by `npm ci`) into ui/assets/fonts/, where the
# build embeds them, with fonts.css: the packages' own @font-face rules for those files (styles.css imports it).
# Only the weights the page uses, in the Latin, Latin Extended (Polish) and Cyrillic subsets; Chinese and Japanese
# use the system's fonts.
set -euo pipefail
cd "$(dirname "$0")/.."

src=node_modules/@fontsource
dest=ui/assets/fonts
# package: weights: subsets
fonts=(
  "inter:400 500 600:latin latin-ext cyrillic"
  "space-grotesk:500 600 700:latin latin-ext"
  "jetbrains-mono:400 500:latin latin-ext cyrillic"
)

mkdir -p "$dest"
css=$(mktemp)
trap 'rm -f "$css"' EXIT
for font in "${fonts[@]}"; do
  IFS=: read -r package weights subsets <<<"$font"
  for w in $weights; do
    rules="$src/$package/$w.css"
    if [[ ! -f $rules ]]; then
      echo "missing $rules: run npm ci at the repository root" >&2
      exit 1
    fi
    for s in $subsets; do
      name="$package-$s-$w-normal"
      if [[ ! -f "$src/$package/files/$name.woff2" ]]; then
        echo "missing $src/$package/files/$name.woff2: run npm ci at the repository root" >&2
        exit 1
      fi
      cmp -s "$src/$package/files/$name.woff2" "$dest/$name.woff2" || cp "$src/$package/files/$name.woff2" "$dest/"
      # The package's rule for this file (a block headed by its name), with the WOFF2 source only.
      awk -v name="$name" 'BEGIN { RS = "" } $0 ~ "/\\* " name " \\*/" { print; print "" }' "$rules" |
        sed -E "s|^  src: .*|  src: url($name.woff2) format('woff2');|" >>"$css"
    done
  done
done
cmp -s "$css" "$dest/fonts.css" || cp "$css" "$dest/fonts.css"
