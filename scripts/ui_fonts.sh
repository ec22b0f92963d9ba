#!/usr/bin/env bash
# Copies the page's web fonts from the npm packages (installed by `npm ci`) into ui/assets/fonts/, where the
# build embeds them. Only the subsets and weights that styles.css names: Latin, Latin Extended (Polish) and
# Cyrillic; Chinese and Japanese use the system's fonts.
set -euo pipefail
cd "$(dirname "$0")/.."

src=node_modules/@fontsource
dest=ui/assets/fonts
files=()
for w in 400 500 600; do for s in latin latin-ext cyrillic; do files+=("inter/files/inter-$s-$w-normal.woff2"); done; done
for w in 500 600 700; do for s in latin latin-ext; do files+=("space-grotesk/files/space-grotesk-$s-$w-normal.woff2"); done; done
for w in 400 500; do for s in latin latin-ext cyrillic; do files+=("jetbrains-mono/files/jetbrains-mono-$s-$w-normal.woff2"); done; done

mkdir -p "$dest"
for f in "${files[@]}"; do
  if [[ ! -f "$src/$f" ]]; then
    echo "missing $src/$f: run npm ci at the repository root" >&2
    exit 1
  fi
  cmp -s "$src/$f" "$dest/$(basename "$f")" || cp "$src/$f" "$dest/"
done
