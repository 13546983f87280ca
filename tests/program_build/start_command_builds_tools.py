#!/usr/bin/env python3
"""Checks that the targets scripts/run builds bring everything the program starts.

The program calls ffmpeg, ffprobe and our untrunc from its own folder. A start command that
builds only the executable leaves the MP4 repair answering "not found", so the targets named in
scripts/run, followed through the build graph (order-only dependencies included), must produce
each of them.

usage: start_command_builds_tools.py SOURCE_DIR BUILD_DIR
"""
import re
import subprocess
import sys

source_dir, build_dir = sys.argv[1], sys.argv[2]
run = open(f"{source_dir}/scripts/run", encoding="utf-8").read()
match = re.search(r"cmake --build \S+ --target ([^\n]+)", run)
if not match:
    sys.exit("scripts/run builds no named targets: the check cannot follow it")
targets = match.group(1).split()


def inputs_of(node):
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "query", node],
                         capture_output=True, text=True, check=False).stdout
    found, section = [], None
    for line in out.splitlines():
        if line.startswith("  input:"):
            section = "input"
        elif line.startswith("  outputs:"):
            section = None
        elif section == "input" and line.startswith("    "):
            found.append(line.strip().lstrip("|").strip())
    return found


seen, todo = set(), list(targets)
while todo:
    node = todo.pop()
    if node in seen:
        continue
    seen.add(node)
    todo.extend(n for n in inputs_of(node) if not n.startswith("/"))

needed = {"untrunc/untrunc": "the MP4 repair tool",
          "src/program_folder_tools": "the ffmpeg and ffprobe links"}
missing = [f"{what} ({node})" for node, what in needed.items() if node not in seen]
if missing:
    sys.exit(f"building {' '.join(targets)} does not build: {', '.join(missing)}")
print(f"building {' '.join(targets)} builds {', '.join(needed)}")
