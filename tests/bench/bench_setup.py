"""The benchmarks of scripts/bench run by hand, so nothing else notices when a change elsewhere
breaks them. This runs no benchmark: every Python one imports (the names it takes from the
whole-window harness still exist) and has its main; the scripts parse; and the glass-to-glass
benchmark sets up what it measures on (meeting point, two screens of the sizes it reads, the patch
painted and found) with --dry-run and stops before the applications."""
import glob
import importlib.util
import os
import py_compile
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "scripts", "bench")


class BenchSetup(unittest.TestCase):
    def test_python_benchmarks_import_and_have_a_main(self):
        paths = sorted(glob.glob(os.path.join(BENCH, "*.py")))
        self.assertTrue(paths)
        for path in paths:
            name = os.path.basename(path)[:-3]
            with self.subTest(name):
                spec = importlib.util.spec_from_file_location("bench_" + name, path)
                module = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(module)
                self.assertTrue(callable(getattr(module, "main", None)), f"{name} has no main()")

    def test_scripts_parse(self):
        for path in sorted(glob.glob(os.path.join(BENCH, "*"))):
            if os.path.splitext(path)[1] or not os.access(path, os.X_OK):
                continue
            with self.subTest(os.path.basename(path)):
                with open(path) as f:
                    first = f.readline()
                if "python" in first:
                    with tempfile.TemporaryDirectory() as d:
                        py_compile.compile(path, cfile=os.path.join(d, "c.pyc"), doraise=True)
                else:
                    self.assertIn("bash", first)
                    r = subprocess.run(["bash", "-n", path], capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, 0, r.stderr)

    def test_glass_to_glass_sets_up(self):
        cmd = [sys.executable, os.path.join(BENCH, "remote_glass.py"), "--dry-run"]
        if os.environ.get("ZD_APP"):
            cmd += ["--app", os.environ["ZD_APP"]]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("set-up ok", r.stdout)


if __name__ == "__main__":
    unittest.main()
