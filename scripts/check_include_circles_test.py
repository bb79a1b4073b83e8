#!/usr/bin/env python3
"""scripts/check-include-circles against a small package: each case adds or
replaces files."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-include-circles")
PKG = "native/halvern/engine/pkg"

TREE = {
    f"{PKG}/core.h": '#include "pkg/part.h"\nclass Core {\n  struct Inner;\n};\n',
    f"{PKG}/core.cc": '#include "pkg/core.h"\n#include "pkg/core_internal.h"\n',
    # Completes Core's declarations: part of Core's unit.
    f"{PKG}/core_internal.h": '#include "pkg/core.h"\nstruct Core::Inner {};\n',
    f"{PKG}/part.h": "class Part;\n",
    f"{PKG}/part.cc": '#include "pkg/part.h"\n',
    # A source with no header of its own names no unit anyone includes.
    f"{PKG}/core_more.cc": '#include "pkg/core.h"\n#include "pkg/part.h"\n',
    # Tests include what they test.
    f"{PKG}/part_test.cc": '#include "pkg/core.h"\n',
    f"{PKG}/part_test_util.h": '#include "pkg/core.h"\n',
}

CASES = [
    # (what, files added or replaced, expected message or None for a clean run)
    ("the package as it is", {}, None),
    ("an implementation includes the header that includes its own",
     {f"{PKG}/part.cc": '#include "pkg/part.h"\n#include "pkg/core.h"\n'},
     "include circle among core, part: core -> part; part -> core"),
    ("a circle through three headers",
     {f"{PKG}/part.h": '#include "pkg/third.h"\n', f"{PKG}/third.h": '#include "pkg/core.h"\n'},
     "include circle among core, part, third"),
]


CIRCLE = {f"{PKG}/part.cc": '#include "pkg/part.h"\n#include "pkg/core.h"\n'}
CIRCLE_NAME = f"{PKG}: include circle among core, part"
OTHER = "native/other"

# (what, files added or replaced, the known list or None for none, expected
# message or None for a clean run) for the whole tree (--all).
KNOWN_CASES = [
    ("a circle not on the list", CIRCLE, "", CIRCLE_NAME + ": core -> part"),
    ("a circle on the list", CIRCLE, f"# comment\n{CIRCLE_NAME}  # its own\n", None),
    ("a listed circle that is gone", {}, CIRCLE_NAME + "\n", CIRCLE_NAME + ": listed as known but gone"),
    ("a circle in a second package",
     {**CIRCLE, f"{OTHER}/a.h": '#include "other/b.h"\n', f"{OTHER}/b.h": '#include "other/a.h"\n'},
     CIRCLE_NAME + "\n", f"{OTHER}: include circle among a, b"),
    ("build trees are not read", {"build/release/gen/a.h": '#include "gen/b.h"\n',
                                  "build/release/gen/b.h": '#include "gen/a.h"\n'}, None, None),
]


def write_tree(root, files):
    for name, text in {**TREE, **files}.items():
        os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)


class CheckIncludeCirclesTest(unittest.TestCase):
    def check(self, r, want):
        if want is None:
            self.assertEqual((r.returncode, r.stdout), (0, ""))
        else:
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(want, r.stdout)

    def test_known_list(self):
        for what, files, known, want in KNOWN_CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                write_tree(root, files)
                args = [sys.executable, CHECKER, f"--root={root}", "--all"]
                if known is not None:
                    with open(os.path.join(root, "known"), "w") as f:
                        f.write(known)
                    args.append(f"--known={os.path.join(root, 'known')}")
                self.check(subprocess.run(args, capture_output=True, text=True), want)

    def test_cases(self):
        for what, files, want in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                write_tree(root, files)
                r = subprocess.run([sys.executable, CHECKER, f"--root={root}", PKG], capture_output=True, text=True)
                self.check(r, want)


if __name__ == "__main__":
    unittest.main()
