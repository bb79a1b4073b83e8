#!/usr/bin/env python3
"""scripts/ci-select on a scratch copy of the tree, configured once for the
sanitizer build and never built: which programs a change takes."""
import contextlib
import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BRIDGE = "native/halvern/bridge"


class CiSelectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ci-select-test-")
        cls.tree = os.path.join(cls.scratch, "tree")
        listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, text=True, check=True)
        for path in listed.stdout.split("\0"):
            if path and os.path.isfile(os.path.join(ROOT, path)):
                os.makedirs(os.path.dirname(os.path.join(cls.tree, path)), exist_ok=True)
                shutil.copy2(os.path.join(ROOT, path), os.path.join(cls.tree, path))
        cls.configure()
        cls.record = os.path.join(cls.scratch, "passed-asan")
        hashes = cls.select("hashes")
        with open(cls.record, "w") as f:
            f.write(hashes)
        cls.universe = {line.split()[1] for line in hashes.splitlines()}
        cls.links = cls.link_closures()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    @classmethod
    def configure(cls):
        subprocess.run([os.path.join(cls.tree, "scripts", "build"), "--mode=asan", "--configure-only"],
                       env=dict(os.environ, HALVERN_CMAKE_ARGS=""), stdout=subprocess.DEVNULL, check=True)

    @classmethod
    def reconfigure(cls, option):
        """Configures again with one option changed, which is quicker than
        scripts/build's fresh start."""
        subprocess.run(["cmake", option, os.path.join(cls.tree, "build", "asan")],
                       stdout=subprocess.DEVNULL, check=True)

    @classmethod
    def select(cls, step="plan", record=None):
        r = subprocess.run([os.path.join(cls.tree, "scripts", "ci-select"), "--mode=asan",
                            "--record=" + (record or cls.record), step],
                           capture_output=True, text=True, check=True, env=dict(os.environ, HALVERN_CI_ALL=""))
        return r.stdout

    def taken(self, record=None):
        return set(self.select(record=record).split())

    @classmethod
    def link_closures(cls):
        """Target -> (source directory, every target it depends on), from the
        file API, as a check of what the selection derives from hashes."""
        reply = os.path.join(cls.tree, "build", "asan", ".cmake", "api", "v1", "reply")
        with open(glob.glob(os.path.join(reply, "codemodel-v2-*.json"))[0]) as f:
            entries = json.load(f)["configurations"][0]["targets"]
        targets = {}
        for e in entries:
            with open(os.path.join(reply, e["jsonFile"])) as f:
                targets[e["id"]] = json.load(f)
        result = {}
        for t in targets.values():
            seen, todo = set(), [t["id"]]
            while todo:
                i = todo.pop()
                if i not in seen:
                    seen.add(i)
                    todo.extend(d["id"] for d in targets[i].get("dependencies", []))
            result[t["name"]] = (t["paths"]["source"], {targets[i]["name"] for i in seen})
        return result

    def above(self, directory):
        """The programs that link a target declared in `directory`, or are one."""
        declared = {n for n, (source, _) in self.links.items() if source == directory}
        return {n for n in self.universe if self.links[n][1] & declared}

    @contextlib.contextmanager
    def changed(self, path, reconfigure=False):
        full = os.path.join(self.tree, path)
        with open(full) as f:
            before = f.read()
        with open(full, "a") as f:
            f.write("\n# changed\n" if path.endswith("CMakeLists.txt") else "\n// changed\n")
        try:
            if reconfigure:
                self.configure()
            yield
        finally:
            with open(full, "w") as f:
                f.write(before)
            if reconfigure:
                self.configure()

    def test_unchanged_tree_takes_nothing(self):
        self.assertEqual(self.taken(), set())

    def test_what_the_build_makes_hashes_the_same_made_or_not(self):
        made = os.path.join(self.tree, "build", "asan", "native", "halvern", "engine", "client", "web",
                            "web_assets.cc")
        self.assertFalse(os.path.exists(made))
        with open(made, "w") as f:
            f.write("// left by an earlier build\n")
        try:
            self.assertEqual(self.taken(), set())
        finally:
            os.remove(made)

    def test_leaf_source_takes_its_package_and_those_above(self):
        expected = self.above(BRIDGE)
        self.assertIn("halvern_bridge_tests", expected)
        self.assertNotIn("base_tests", expected)
        self.assertLess(len(expected), len(self.universe) / 4)
        with self.changed(BRIDGE + "/relay.cc"):
            self.assertEqual(self.taken(), expected)

    def test_foundation_header_takes_everything(self):
        with self.changed("native/halvern/engine/base/time.h"):
            self.assertEqual(self.taken(), self.universe)

    def test_package_cmake_file_takes_its_package_and_those_above(self):
        with self.changed(BRIDGE + "/CMakeLists.txt", reconfigure=True):
            self.assertEqual(self.taken(), self.above(BRIDGE))

    def test_missing_or_unreadable_record_takes_everything(self):
        self.assertEqual(self.taken(os.path.join(self.scratch, "no-such-record")), self.universe)
        unreadable = os.path.join(self.scratch, "unreadable")
        with open(self.record) as f, open(unreadable, "w") as out:
            out.write(f.read() + "not a record line\n")
        self.assertEqual(self.taken(unreadable), self.universe)

    def test_compile_flag_changes_every_hash(self):
        try:
            self.reconfigure("-DCMAKE_CXX_FLAGS=-DCI_SELECT_PROBE=1")
            self.assertEqual(self.taken(), self.universe)
        finally:
            self.reconfigure("-DCMAKE_CXX_FLAGS=")
        self.assertEqual(self.taken(), set())


if __name__ == "__main__":
    unittest.main()
