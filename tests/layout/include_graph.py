"""The modules of procward/ by their #include lines, a module's header and
source taken together: no circle among them, and nothing of procward/ in
host/. Prints each circle (a strongly connected component of more than one
module) and exits 1 when there is one."""

import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"(procward|host)/(\w+)\.h"')


def modules(directory):
    """module -> {(tree, module) it includes}"""
    graph = {}
    for name in sorted(os.listdir(directory)):
        module, ext = os.path.splitext(name)
        if ext not in ('.h', '.cc'):
            continue
        edges = graph.setdefault(module, set())
        with open(os.path.join(directory, name), encoding='utf-8') as source:
            for line in source:
                found = INCLUDE.match(line)
                if found and found.group(2) != module:
                    edges.add((found.group(1), found.group(2)))
    return graph


def circles(graph):
    """The strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(module):
        index[module] = low[module] = len(index)
        stack.append(module)
        on_stack.add(module)
        for other in sorted(graph.get(module, ())):
            if other not in graph:
                continue
            if other not in index:
                visit(other)
                low[module] = min(low[module], low[other])
            elif other in on_stack:
                low[module] = min(low[module], index[other])
        if low[module] == index[module]:
            component = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                component.append(other)
                if other == module:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for module in sorted(graph):
        if module not in index:
            visit(module)
    return found


def main(root):
    program = {m: {o for tree, o in edges if tree == 'procward'}
               for m, edges in modules(os.path.join(root, 'procward')).items()}
    faults = ['circle: ' + ' '.join(c) for c in circles(program)]
    for module, edges in modules(os.path.join(root, 'host')).items():
        faults += ['host/%s includes procward/%s' % (module, o) for tree, o in sorted(edges) if tree == 'procward']
    for fault in faults:
        print(fault)
    if '-v' in sys.argv:
        for module in sorted(program):
            print(module, '->', ' '.join(sorted(program[module])))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
