#!/usr/bin/env python3
"""Names every statement of the C++ sources given (files or directories) in which a co_await
stands in an arm of a conditional expression (`c ? co_await x : y`). g++ 12 destroys the result
of such an expression twice: the value's strings or counts are freed under it. Exits 1 when
it finds one; write an if/else that assigns instead."""
import os
import re
import sys

TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(match):
    # Comments and literals keep their newlines, so that line numbers hold.
    return re.sub(r'[^\n]', ' ', match.group(0))


def findings(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = TOKEN.sub(blank, f.read())
    out = []
    start = 0
    # A statement ends at ; { or }: a lambda's body or a block starts a new one.
    for m in re.finditer(r'[;{}]|$', text):
        stmt = text[start:m.start()]
        q = stmt.find('?')
        if q >= 0 and 'co_await' in stmt[q:] and re.search(r'\bco_await\b', stmt[q:]):
            line = text.count('\n', 0, start + q) + 1
            out.append((path, line, ' '.join(stmt.split())[:160]))
        start = m.end()
    return out


def main(args):
    found = []
    for arg in args:
        if os.path.isfile(arg):
            found += findings(arg)
            continue
        for root, dirs, files in os.walk(arg):
            dirs[:] = sorted(d for d in dirs if d not in ('build', 'node_modules') and not d.startswith('.'))
            for name in sorted(files):
                if name.endswith(('.cpp', '.hpp', '.h', '.cc')):
                    found += findings(os.path.join(root, name))
    for path, line, stmt in found:
        print(f'{path}:{line}: co_await in an arm of a conditional expression: {stmt}')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:] or ['.']))
