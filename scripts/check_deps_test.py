#!/usr/bin/env python3
"""scripts/check-deps against a small tree: each case adds or replaces files."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-deps")
ENGINE = "native/halvern/engine"

TREE = {
    f"{ENGINE}/base/CMakeLists.txt": "halvern_package(NAME base)",
    f"{ENGINE}/base/base.h": "#include <string>\n",
    f"{ENGINE}/corv/CMakeLists.txt": "halvern_package(NAME corv DEPS halvern::base halvern::platform_link)",
    f"{ENGINE}/corv/corv.h": '#include "base/base.h"\n#include <platform/link/link.h>\n',
    f"{ENGINE}/names/CMakeLists.txt": "halvern_package(NAME names)",
    "native/platform/link/CMakeLists.txt":
        "halvern_package(NAME platform/link DEPS halvern::base\n  TEST_LIBS halvern::platform_fakes)",
    "native/platform/link/link.h": "#include <base/base.h>\n#include <sys/socket.h>\n",
    "native/platform/link/link.cc": '#include "link.h"\n',
    "native/platform/link/link_test.cc": '#include "platform/fakes/fakes.h"\n#include "link_test_util.h"\n',
    "native/platform/link/link_test_util.h": '#include "platform/fakes/fakes.h"\n',
    "native/platform/fakes/CMakeLists.txt": "halvern_package(NAME platform/fakes TEST_ONLY DEPS halvern::base)",
    "native/platform/fakes/fakes.h": '#include "base/base.h"\n',
    "bench/CMakeLists.txt": "halvern_bench(link_bench link_bench.cc DEPS halvern::platform_link halvern::platform_fakes)",
    "bench/link_bench.cc": '#include "platform/link/link.h"\n#include "platform/fakes/fakes.h"\n',
    "host/CMakeLists.txt": "add_executable(app main.cc)\ntarget_link_libraries(app PRIVATE halvern::corv)",
    "host/main.cc": '#include "corv/corv.h"\n',
}

CASES = [
    # (what, files added or replaced, expected message or None for a clean run)
    ("the tree as it is", {}, None),
    ("platform includes the engine with angle brackets",
     {"native/platform/link/link.cc": "#include <corv/corv.h>\n"},
     "link.cc: includes corv/corv.h of halvern::corv (engine), above its layer (platform)"),
    ("the foundation includes the platform",
     {f"{ENGINE}/base/base.h": '#include "platform/link/link.h"\n'},
     "above its layer (foundation)"),
    ("the foundation depends on the engine",
     {f"{ENGINE}/base/CMakeLists.txt": "halvern_package(NAME base DEPS halvern::names)"},
     "base (foundation): depends on halvern::names (engine), a higher layer"),
    ("an include outside the dependencies",
     {f"{ENGINE}/corv/CMakeLists.txt": "halvern_package(NAME corv DEPS halvern::base)"},
     "corv.h: includes platform/link/link.h of halvern::platform_link, not in its DEPS"),
    ("product code includes a test-only package",
     {"native/platform/link/link.cc": '#include "platform/fakes/fakes.h"\n'},
     "link.cc: includes test support platform/fakes/fakes.h"),
    ("product code includes a test helper beside it",
     {"native/platform/link/link.cc": '#include "link_test_util.h"\n'},
     "link.cc: includes test support link_test_util.h"),
    ("a product package depends on test support",
     {"native/platform/link/CMakeLists.txt":
          "halvern_package(NAME platform/link DEPS halvern::base halvern::platform_fakes)"},
     "platform_link: depends on test support halvern::platform_fakes; use TEST_LIBS"),
    ("the host includes test support",
     {"host/main.cc": '#include "platform/fakes/fakes.h"\n'},
     "host/main.cc: includes test support platform/fakes/fakes.h"),
    ("a benchmark includes what it does not link",
     {"bench/link_bench.cc": '#include "corv/corv.h"\n'},
     "bench/link_bench.cc: includes corv/corv.h of halvern::corv, not in its DEPS"),
    ("a dependency cycle",
     {"native/platform/link/CMakeLists.txt": "halvern_package(NAME platform/link DEPS halvern::fakes2)",
      "native/platform/fakes2/CMakeLists.txt": "halvern_package(NAME fakes2 DEPS halvern::platform_link)"},
     "dependency cycle"),
]


def run_checker(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**TREE, **files}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


class CheckDepsTest(unittest.TestCase):
    def test_cases(self):
        for what, files, expected in CASES:
            with self.subTest(what):
                rc, out = run_checker(files)
                if expected is None:
                    self.assertEqual((rc, out), (0, ""))
                else:
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
