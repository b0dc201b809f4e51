#!/usr/bin/env python3
"""The layer check against small trees: each fault it must catch, and a clean tree it must pass."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "check_layers.py")

MAP = """
velquin_layers(base platform services app)
velquin_module(base LAYER base PUBLIC fmt::fmt)
velquin_module(platform LAYER platform PUBLIC base IMPLEMENTED_BY platform/linux)
velquin_module(platform/linux LAYER platform PRIVATE platform PkgConfig::GIO)
velquin_desktop_backend(platform/linux
  SOURCES window.cpp HEADERS window.h PRIVATE platform PkgConfig::GTK)
velquin_module(store LAYER services PUBLIC base PRIVATE platform)
velquin_module(app LAYER app PRIVATE store platform)
"""

CLEAN = {
    "base/base.h": "#pragma once\n#include <string>\n",
    "base/text.cpp": '#include "base/base.h"\n',
    "platform/platform.h": '#pragma once\n#include "base/base.h"\n',
    "platform/host.h": '#pragma once\n#include "platform/platform.h"\n',
    "platform/linux/process.cpp": '#include "platform/host.h"\n#include <gio/gio.h>\n',
    "platform/linux/window.h": "#pragma once\n#include <gtk/gtk.h>\n",
    "platform/linux/window.cpp": '#include "platform/linux/window.h"\n#include <webkit2/webkit2.h>\n',
    "store/store.h": '#pragma once\n#include "base/base.h"\n',
    "store/store.cpp": '#include "store/store.h"\n#include "platform/platform.h"\n',
    "app/app.h": "#pragma once\n",
    "app/main.cpp": '#include "app/app.h"\n#include "store/store.h"\n',
}


def run_check(files, module_map=MAP):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "cmake"))
        with open(os.path.join(root, "cmake", "modules.cmake"), "w", encoding="utf-8") as f:
            f.write(module_map)
        for rel, text in files.items():
            path = os.path.join(root, "src", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class LayerCheck(unittest.TestCase):
    def test_a_tree_that_keeps_its_map_passes(self):
        code, out = run_check(CLEAN)
        self.assertEqual(code, 0, out)

    def test_each_fault_fails_and_names_the_file(self):
        cases = [
            ("undeclared module", {"store/store.cpp": '#include "app/app.h"\n'}, "src/store/store.cpp:1",
             "does not declare app"),
            ("private dependency in the public header", {"store/store.h": '#include "platform/platform.h"\n'},
             "src/store/store.h:1", "does not declare platform (PUBLIC)"),
            ("another module's internals", {"store/store.cpp": '#include "platform/host.h"\n'},
             "src/store/store.cpp:1", "internal header of platform"),
            ("the desktop stack outside the backend", {"store/store.cpp": "#include <gtk/gtk.h>\n"},
             "src/store/store.cpp:1", "desktop stack"),
            ("the key-grab library outside the backend", {"platform/linux/process.cpp": "#include <keybinder.h>\n"},
             "src/platform/linux/process.cpp:1", "desktop stack"),
            ("a backend header outside the backend",
             {"platform/linux/process.cpp": '#include "platform/linux/window.h"\n'},
             "src/platform/linux/process.cpp:1", "header of the desktop backend"),
            ("a folder that is no module", {"stray/stray.cpp": "\n"}, "src/stray/stray.cpp", "not a module"),
        ]
        for name, change, where, why in cases:
            with self.subTest(name):
                code, out = run_check({**CLEAN, **change})
                self.assertEqual(code, 1, out)
                self.assertIn(where, out)
                self.assertIn(why, out)

    def test_a_map_against_the_layers_fails(self):
        cases = [
            ("a dependency up the layers",
             MAP.replace("velquin_module(store LAYER services PUBLIC base PRIVATE platform)",
                         "velquin_module(store LAYER services PUBLIC base PRIVATE platform app)"),
             "store (services) uses app (app), a higher layer"),
            ("a cycle", MAP.replace("velquin_module(base LAYER base PUBLIC fmt::fmt)",
                                    "velquin_module(base LAYER base PUBLIC fmt::fmt base2)\n"
                                    "velquin_module(base2 LAYER base PUBLIC base)"),
             "cycle: base -> base2 -> base"),
            ("the desktop stack linked by a module",
             MAP.replace("PRIVATE platform PkgConfig::GIO", "PRIVATE platform PkgConfig::GIO PkgConfig::WEBKIT"),
             "platform/linux links PkgConfig::WEBKIT"),
            ("an unknown layer", MAP.replace("velquin_module(app LAYER app", "velquin_module(app LAYER top"),
             "layer 'top'"),
            ("an unknown module", MAP.replace("PRIVATE store platform)", "PRIVATE store platform stor)"),
             "names 'stor', which is no module"),
        ]
        for name, module_map, why in cases:
            with self.subTest(name):
                code, out = run_check(CLEAN, module_map)
                self.assertEqual(code, 1, out)
                self.assertIn(why, out)


if __name__ == "__main__":
    unittest.main()
