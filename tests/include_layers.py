#!/usr/bin/env python3
"""Fails when a file of the core includes a header from a folder at or above its own level.

The folders of src/ stack: common < state < lan, tunnel < app < shell. The scan and the connection are
siblings and do not see each other; everything above may use everything below.
Usage: include_layers.py SRC_DIR"""
import pathlib
import re
import sys

LEVEL = {"common": 0, "state": 1, "lan": 2, "tunnel": 2, "app": 3, "shell": 4}
INCLUDE = re.compile(r'#include "([a-z_]+)/')

src = pathlib.Path(sys.argv[1])
wrong = []
for path in sorted(src.rglob("*.[ch]pp")):
    folder = path.relative_to(src).parts[0]
    if folder not in LEVEL:
        wrong.append(f"{path}: a source file outside the folders {sorted(LEVEL)}")
        continue
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = INCLUDE.match(line)
        used = match and match.group(1)
        if used in LEVEL and used != folder and LEVEL[used] >= LEVEL[folder]:
            wrong.append(f"{path}:{number}: {folder}/ must not include {used}/: {line}")
print("\n".join(wrong) or f"includes run downwards only ({sum(1 for _ in src.rglob('*.[ch]pp'))} files)")
sys.exit(1 if wrong else 0)
