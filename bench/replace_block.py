#!/usr/bin/env python3
"""Puts a generated block into bench/README.md: replaces the one between its markers, or appends it
under a heading the first time.
    replace_block.py README BLOCK_FILE BEGIN_MARKER END_MARKER HEADING"""
import os
import sys

readme, block_file, begin, end, heading = sys.argv[1:6]
block = open(block_file).read().rstrip("\n")
text = open(readme).read()
if begin in text:
    a = text.index(begin)
    b = text.index(end, a) + len(end)
    text = text[:a] + block + text[b:]
else:
    text = text.rstrip("\n") + "\n\n## " + heading + "\n\n" + block + "\n"
with open(readme + ".tmp", "w") as f:
    f.write(text)
os.replace(readme + ".tmp", readme)
