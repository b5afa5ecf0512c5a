"""The library as Pd loads it: the entry runs and exports only its C interface."""
import re
import subprocess
import unittest

import xqpd


class LibraryLoads(unittest.TestCase):
    def test_loads_without_errors(self):
        run = xqpd.run_patch("quit_after_load.pd", batch=True)
        self.assertEqual(run.returncode, 0, run)
        # the entry posts nothing: the patch's own print is the whole console
        self.assertEqual(run.lines, ["loaded: bang"], run)
        xqpd.cleanup(run)

    def test_exports_only_the_c_interface(self):
        out = subprocess.run(["nm", "-D", "--defined-only", str(xqpd.BUILD / "xq_soundfile.pd_linux")],
                             capture_output=True, text=True, check=True).stdout
        names = [line.split()[-1] for line in out.splitlines() if line.strip()]
        self.assertIn("xq_soundfile_setup", names)
        for name in names:
            if name.startswith("__odr_asan."):
                continue  # the address sanitizer's marker beside each exported variable
            self.assertTrue(name.startswith("xq_") or name == "wave", name)
            self.assertIsNone(re.match(r"_Z", name), name)


if __name__ == "__main__":
    unittest.main()
