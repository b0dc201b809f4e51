#!/usr/bin/env python3
"""Fails when the core compares a secret with == or !=.

A comparison that stops at the first differing byte tells a caller who can time it how much of a
guess was right; secrets (tokens, passwords) are compared with secure_equals (src/base). A side
named like a secret (`token`, `site.token`, `caller_secret_`, `password`) compared with anything but
a literal, an end or npos marker, or a null value is reported.

Usage: check_secret_compare.py [ROOT]   (ROOT: the source tree, by default the one holding this file)
"""

import os
import re
import sys

# A name that ends in a secret's word, not followed by a member or call of its own.
SECRET = r"(?:[A-Za-z_]\w*(?:\.|->))*[A-Za-z_]*(?:token|secret|password|passphrase)_?\b(?![.\[(]|->)"
OPERAND = r"(?:\"[^\"]*\"|'[^']*'|[\w:.*>-]|\([^()]*\))+"
HARMLESS = r"(?:\"[^\"]*\"|'[^']*'|\d+\w*|nullptr|std::nullopt|NULL|[\w:.>-]*npos|[\w.>-]*(?:end|begin|size|length)\(\))"
COMPARE = re.compile(rf"({SECRET})\s*(==|!=)\s*({OPERAND})|({OPERAND})\s*(==|!=)\s*({SECRET})", re.I)
HARMLESS_RE = re.compile(rf"^{HARMLESS}$")
COMMENT = re.compile(r"//.*$")


def findings(root):
    out = []
    for base, _, files in os.walk(os.path.join(root, "src")):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(base, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    code = COMMENT.sub("", line)
                    for m in COMPARE.finditer(code):
                        other = m.group(3) if m.group(1) else m.group(4)
                        if not HARMLESS_RE.match(other.strip()):
                            out.append(f"{os.path.relpath(path, root)}:{number}: {line.strip()}")
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = findings(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} secret comparison(s) with == or !=: use secure_equals")
        return 1
    print("secret comparisons: all in constant time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
