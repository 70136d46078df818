#!/usr/bin/env python3
"""Prints the include graph of a source folder at module level (x.h and x.cpp
are one module) and fails when the graph has a cycle.

    scripts/include_graph.py search
"""
import pathlib
import re
import sys

folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "search")
prefix = folder.name + "/"
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

graph = {}
for f in sorted(folder.glob("*.h")) + sorted(folder.glob("*.cpp")):
    module = f.stem
    edges = graph.setdefault(module, set())
    for target in include.findall(f.read_text(encoding="utf-8")):
        if target.startswith(prefix) and "/" not in target[len(prefix):]:
            other = pathlib.Path(target).stem
            if other != module:
                edges.add(other)

for module in sorted(graph):
    print(f"{module} -> {', '.join(sorted(graph[module])) or '(leaf)'}")

# Depth-first search; a grey node met again closes a cycle.
state, stack, cycles = {}, [], []
def visit(m):
    state[m] = 1
    stack.append(m)
    for n in sorted(graph.get(m, ())):
        if state.get(n) == 1:
            cycles.append(stack[stack.index(n):] + [n])
        elif n not in state:
            visit(n)
    stack.pop()
    state[m] = 2
for m in sorted(graph):
    if m not in state:
        visit(m)

if cycles:
    for c in cycles:
        print("cycle: " + " -> ".join(c))
    sys.exit(1)
print("no cycle")
