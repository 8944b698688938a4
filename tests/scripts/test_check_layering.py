#!/usr/bin/env python3
"""The layering check fails on each kind of wrong dependency and passes a clean tree."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_layering.py")

CLEAN = {
    "Platform/Core/Clock.h": "#pragma once\n#include <chrono>\n",
    "Platform/Desktop/Qt/QtClipboard.cpp": '#include <QClipboard>\n#include "Platform/Core/Clock.h"\n',
    "Platform/Testing/MemoryThing.h": '#include "Platform/Core/Clock.h"\n',
    "Sonorin/Shared/Audio.h": '#include "Platform/Core/Clock.h"\n',
    "Keelward/Hub/Hub.h": '#include "Platform/Core/Clock.h"\n',
    "Tessaro/Core/Whisper.h": '#include "Keelward/Hub/Hub.h"\n#include "Sonorin/Shared/Audio.h"\n',
    "Voxelle/Core/Engine.h": '#include "Tessaro/Core/Whisper.h"\n#include <QObject>\n',
    "Voxelle/App/Program.cpp": '#include "Voxelle/Core/Engine.h"\n',
    "tests/Support/Fixture.h": '#include "Voxelle/App/Program.h"\n#include "Platform/Testing/MemoryThing.h"\n',
}

# Each planted file with the words its fault line must hold.
PLANTED = [
    ("Platform/Log/Log.cpp", '#include "Sonorin/Shared/Audio.h"\n', "Platform may not depend on Sonorin"),
    ("Sonorin/Shared/Hub.cpp", '#include "Keelward/Hub/Hub.h"\n', "Sonorin may not depend on Keelward"),
    ("Sonorin/Shared/View.cpp", '#include "Voxelle/Core/Engine.h"\n', "Sonorin may not depend on Voxelle"),
    ("Tessaro/Core/Ui.cpp", "#include <QtWidgets/QWidget>\n", "Qt belongs to Voxelle"),
    ("Platform/Log/Ui.cpp", "#include <QString>\n", "Qt belongs to Voxelle"),
    ("Voxelle/Core/Stub.cpp", '#include "Platform/Testing/MemoryThing.h"\n', "shipped code depends on test code"),
    ("Voxelle/Core/Fixture.cpp", '#include "tests/Support/Fixture.h"\n', "shipped code depends on test code"),
    ("Voxelle/Core/Boot.cpp", '#include "Voxelle/App/Program.h"\n', "only the program itself"),
    ("Platform/ML/Kernel.cpp", "#define VOXELLE_STEP(k) (k)\n", 'names "VOXELLE"'),
    ("Platform/Core/Paths.cpp", "// where Sonorin keeps its models\n", 'names "Sonorin"'),
    ("Platform/Net/CMakeLists.txt", "target_link_libraries(net keelward_hub)\n", 'names "keelward"'),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run(root, links=None):
    args = [sys.executable, CHECK, root] + ([links] if links else [])
    done = subprocess.run(args, capture_output=True, text=True)
    return done.returncode, done.stdout


class LayeringCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            code, out = run(root)
            self.assertEqual(code, 0, out)

    def test_each_planted_include_fails_with_its_reason(self):
        for path, text, reason in PLANTED:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                write_tree(root, dict(CLEAN, **{path: text}))
                code, out = run(root)
                self.assertEqual(code, 1, out)
                self.assertIn(path + ":1", out)
                self.assertIn(reason, out)

    def test_components_that_include_each_other_fail(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, dict(CLEAN, **{
                "Voxelle/Core/Registry.cpp": '#include "Voxelle/Core/Engine.h"\n',
                "Voxelle/Core/Engine.cpp": '#include "Voxelle/Core/Registry.h"\n',
                "Voxelle/Core/Registry.h": "#pragma once\n",
            }))
            code, out = run(root)
            self.assertEqual(code, 1, out)
            self.assertIn("components include each other: Voxelle/Core/Engine <-> Voxelle/Core/Registry", out)

    def test_library_folders_that_include_each_other_fail(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, dict(CLEAN, **{
                "Voxelle/Text/Stage.cpp": '#include "Voxelle/Core/Engine.h"\n',
                "Voxelle/Core/Engine.cpp": '#include "Voxelle/Text/Stage.h"\n',
                "Voxelle/Text/Stage.h": "#pragma once\n",
            }))
            code, out = run(root)
            self.assertEqual(code, 1, out)
            self.assertIn("folders include each other: Voxelle/Core <-> Voxelle/Text", out)

    def test_wrong_links_fail(self):
        cases = [
            ("Platform/ML Sonorin/Shared", "Platform may not depend on Sonorin"),
            ("Voxelle/App tests/Support", "shipped code depends on test code"),
            ("Voxelle/Core Platform/Testing", "shipped code depends on test code"),
        ]
        for line, reason in cases:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as root:
                write_tree(root, CLEAN)
                links = os.path.join(root, "links.txt")
                with open(links, "w") as f:
                    f.write("tests/Voxelle/Core Platform/Testing\nVoxelle/Core Sonorin/Shared\n" + line + "\n")
                code, out = run(root, links)
                self.assertEqual(code, 1, out)
                self.assertIn(line.replace(" ", " links ") + ": " + reason, out)
                self.assertEqual(out.count(" links "), 1, out)


if __name__ == "__main__":
    unittest.main()
