#!/usr/bin/env python3
"""Holds the core to its module map (cmake/modules.cmake).

Fails when a file under src/ includes another module's header that its module does not declare,
includes another module's internals, includes from a higher layer, when the declared modules form
a cycle, or when the desktop stack (GTK, WebKit, the tray, key grabs, notifications) is included
or linked outside the desktop backend.

Usage: check_layers.py [ROOT]   (ROOT: the source tree, by default the one holding this file)
"""

import os
import re
import sys
from dataclasses import dataclass, field

DESKTOP_STACK = re.compile(r"^(gtk|gdk|webkit2?|libsoup|libayatana-appindicator|libnotify)/|^keybinder\.h$")
DESKTOP_LIBS = ("PkgConfig::GTK", "PkgConfig::WEBKIT", "PkgConfig::APPINDICATOR", "PkgConfig::KEYBINDER",
                "PkgConfig::LIBNOTIFY")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CALL = re.compile(r"\b(velquin_layers|velquin_module|velquin_desktop_backend)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"LAYER", "PUBLIC", "PRIVATE", "IMPLEMENTED_BY", "SOURCES", "HEADERS"}


@dataclass
class Module:
    name: str
    layer: str = ""
    public: set = field(default_factory=set)
    private: set = field(default_factory=set)
    implemented_by: set = field(default_factory=set)
    libs: set = field(default_factory=set)


@dataclass
class Backend:
    folder: str
    files: set = field(default_factory=set)
    libs: set = field(default_factory=set)


def parse_args(text):
    words = [w for w in re.sub(r"#[^\n]*", "", text).split()]
    head, groups, key = [], {}, None
    for w in words:
        if w in KEYWORDS:
            key = w
            groups.setdefault(key, [])
        elif key is None:
            head.append(w)
        else:
            groups[key].append(w)
    return head, groups


def read_map(path):
    text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8").read())
    layers, modules, backend = [], {}, None
    for kind, body in CALL.findall(text):
        head, groups = parse_args(body)
        if kind == "velquin_layers":
            layers = head
        elif kind == "velquin_module":
            m = Module(head[0], (groups.get("LAYER") or [""])[0])
            for key, target in (("PUBLIC", m.public), ("PRIVATE", m.private)):
                for item in groups.get(key, []):
                    (m.libs if "::" in item or item.startswith("$") else target).add(item)
            m.implemented_by = set(groups.get("IMPLEMENTED_BY", []))
            modules[m.name] = m
        else:
            backend = Backend(head[0])
            backend.files = {f"{head[0]}/{f}" for f in groups.get("SOURCES", []) + groups.get("HEADERS", [])}
            backend.libs = {i for i in groups.get("PRIVATE", []) if "::" in i}
    return layers, modules, backend


def module_of(path, modules):
    """The module a path under src/ (or an include name) belongs to: the longest declared folder."""
    best = None
    for name in modules:
        if (path == name or path.startswith(name + "/")) and (best is None or len(name) > len(best)):
            best = name
    return best


def is_public_header(include, target):
    return include == f"{target}/{os.path.basename(target)}.h"


def find_cycle(modules):
    """One cycle of declared module dependencies, as a list of names, or None."""
    done, trail = set(), []

    def visit(name):
        if name in trail:
            return trail[trail.index(name):] + [name]
        if name in done:
            return None
        trail.append(name)
        for dep in sorted(modules[name].public | modules[name].private):
            if dep in modules:
                found = visit(dep)
                if found:
                    return found
        trail.pop()
        done.add(name)
        return None

    for name in sorted(modules):
        found = visit(name)
        if found:
            return found
    return None


def check_map(layers, modules, backend):
    errors = []
    rank = {layer: i for i, layer in enumerate(layers)}
    for m in modules.values():
        if m.layer not in rank:
            errors.append(f"cmake/modules.cmake: {m.name}: layer '{m.layer}' is not one of {' '.join(layers)}")
            continue
        for dep in sorted(m.public | m.private | m.implemented_by):
            if dep not in modules:
                errors.append(f"cmake/modules.cmake: {m.name} names '{dep}', which is no module")
        for dep in sorted(m.public | m.private):
            if dep in modules and rank.get(modules[dep].layer, -1) > rank[m.layer]:
                errors.append(f"cmake/modules.cmake: {m.name} ({m.layer}) uses {dep} ({modules[dep].layer}), "
                              "a higher layer")
        for lib in sorted(m.libs & set(DESKTOP_LIBS)):
            errors.append(f"cmake/modules.cmake: {m.name} links {lib}; the desktop stack links only into the "
                          "desktop backend")
    cycle = find_cycle(modules)
    if cycle:
        errors.append("cmake/modules.cmake: the modules depend on each other in a cycle: " + " -> ".join(cycle))
    return errors


def source_files(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            if f.endswith((".cpp", ".h", ".hpp", ".cc")):
                path = os.path.join(root, f)
                yield os.path.relpath(path, src).replace(os.sep, "/"), path


def check_file(rel, path, modules, backend):
    errors = []
    own = module_of(rel, modules)
    if own is None:
        return [f"src/{rel}: its folder is not a module in cmake/modules.cmake"]
    m = modules[own]
    in_backend = backend is not None and rel in backend.files
    public_file = is_public_header(rel, own)
    for number, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
        found = INCLUDE.match(line)
        if not found:
            continue
        quote, include = found.groups()
        where = f"src/{rel}:{number}"
        if quote == "<":
            if DESKTOP_STACK.search(include) and not in_backend:
                errors.append(f"{where}: includes <{include}>; only the desktop backend's files "
                              "(velquin_desktop_backend in cmake/modules.cmake) may include the desktop stack")
            continue
        if backend is not None and include in backend.files and not in_backend:
            errors.append(f"{where}: includes {include}, a header of the desktop backend, which is loaded only "
                          "when a window is asked for")
        target = module_of(include, modules)
        if target is None or target == own:
            continue
        inside_family = own.startswith(target + "/")
        if not is_public_header(include, target) and not inside_family:
            errors.append(f"{where}: includes {include}, an internal header of {target}; use "
                          f"{target}/{os.path.basename(target)}.h")
        declared = m.public if public_file else (m.public | m.private)
        if target not in declared:
            how = "PUBLIC" if public_file else "PUBLIC or PRIVATE"
            errors.append(f"{where}: includes {include}, but {own} does not declare {target} ({how}) in "
                          "cmake/modules.cmake")
    return errors


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    layers, modules, backend = read_map(os.path.join(root, "cmake", "modules.cmake"))
    errors = check_map(layers, modules, backend)
    for rel, path in source_files(os.path.join(root, "src")):
        errors.extend(check_file(rel, path, modules, backend))
    for e in errors:
        print(e)
    if errors:
        print(f"check_layers: {len(errors)} problem(s); the layers are described in docs/architecture.md")
        return 1
    print(f"check_layers: {len(modules)} modules in {len(layers)} layers, every include declared")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
