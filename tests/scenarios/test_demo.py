"""The demo behind scripts/demo.sh: a tone recorded by [xq_writesf~], played
by [xq_readsf~] on an anchor from frame 10000 (inside a block) in a loop, and
the player's outlet recorded again beside Pd's own [vline~]; the report says
where the frames went."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import xqpd

REPO = xqpd.REPO


def run_demo(build, out, env=None, timeout=300, rate=48000):
    return subprocess.run(["/usr/bin/python3", str(REPO / "demo" / "run_demo.py"), str(build),
                           "--out", str(out), "--rate", str(rate)], env=env, capture_output=True,
                          text=True, timeout=timeout)


class Demo(unittest.TestCase):
    def test_report_shows_the_first_frame_on_the_scheduled_sample(self):
        """The same frames at 48 kHz, where scripts/demo.sh runs it, and at
        44.1 kHz, where Pd starts when nobody says otherwise: the patch
        counts in frames."""
        env = dict(os.environ)
        env.update(xqpd._sanitizer_env())
        for rate in (48000, 44100):
            with self.subTest(rate=rate):
                out = pathlib.Path(tempfile.mkdtemp(prefix="xq-demo-"))
                self.addCleanup(shutil.rmtree, out, True)
                proc = run_demo(xqpd.BUILD, out, env, rate=rate)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                report = json.loads((out / "report.json").read_text())
                self.assertEqual(report["errors"], [])
                self.assertEqual(report["first_frame"], 10000)
                # where Pd's own [vline~] counts frame 10000 of the anchor
                self.assertEqual(report["pd_frame"], 10000)
                self.assertEqual(report["passes"], 3)
                self.assertTrue(report["silent_before"] and report["silent_after"])
                self.assertEqual((report["tone"]["frames"], report["tone"]["rate"]), (4800, rate))
                self.assertEqual(report["take"]["frames"], 24000)
                self.assertEqual(report["take"]["encoding"], "Floating Point PCM")
                self.assertEqual(report["outlets"]["take-frames"], ["1 0 24000"])
                self.assertEqual(report["outlets"]["player-end"], ["bang"])
                self.assertIn("first frame on anchor frame 10000 (scheduled: 10000), sample 16 of "
                              "its block", proc.stdout)
                self.assertIn("Pd at %d Hz" % rate, proc.stdout)
                self.assertIn(str(out / "take.wav"), proc.stdout)


class DemoOpenedByHand(unittest.TestCase):
    def test_demo_patch_finds_the_library_runs_and_stays_open(self):
        """Opened as the README says, `pd BUILD/demo/xq_demo.pd` with no
        -path and no -lib, the demo finds the library in the folder above
        it, does its work and leaves Pd running (and every other patch
        open)."""
        import test_package
        build = pathlib.Path(tempfile.mkdtemp(prefix="xq-demo-build-"))
        self.addCleanup(shutil.rmtree, build, True)
        (build / "xq_soundfile.pd_linux").symlink_to(xqpd.BUILD / "xq_soundfile.pd_linux")
        (build / "demo").mkdir()
        patch = build / "demo" / "xq_demo.pd"
        shutil.copy(REPO / "demo" / "xq_demo.pd", patch)
        rc, console = test_package.run_pd("-open", xqpd.PATCHES / "demo_still_open.pd",
                                          "-open", patch, cwd=patch.parent)
        self.assertEqual(rc, 0, console)
        self.assertEqual(test_package.problems(console), [], console)
        printed = [l for l in console.splitlines() if l.startswith(("take-frames:", "still-open:"))]
        self.assertEqual(printed, ["take-frames: 1 0 24000", "still-open: bang"], console)
        self.assertEqual(soundfile_frames(patch.parent / "take.wav"), 24000)


def soundfile_frames(path):
    import soundfile
    return soundfile.info(str(path)).frames


@unittest.skipIf(xqpd.SANITIZE, "one plain build from the sources is enough")
class DemoFromACleanTree(unittest.TestCase):
    """scripts/demo.sh from a copy of the project's files only, as a clean
    clone or the sources package has them: it builds the library itself and
    the demo succeeds."""

    def test_demo_script_builds_and_runs(self):
        tree = pathlib.Path(tempfile.mkdtemp(prefix="xq-clone-"))
        try:
            # the files the sources package takes: git's in a checkout, the
            # package's own list where it was unpacked
            listing = tree / "files.txt"
            subprocess.run(["cmake", "-DSOURCE=%s" % REPO, "-DLIST=%s" % listing, "-P",
                            str(REPO / "cmake" / "sources-dek.cmake")], check=True)
            files = listing.read_text().splitlines()
            listing.unlink()
            self.assertIn("scripts/demo.sh", files)
            for name in filter(None, files):
                src = REPO / name
                if src.is_file():
                    (tree / name).parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(src, tree / name)
            proc = subprocess.run(["bash", "scripts/demo.sh"], cwd=tree, capture_output=True,
                                  text=True, timeout=900)
            self.assertEqual(proc.returncode, 0, proc.stdout[-3000:] + proc.stderr[-3000:])
            self.assertIn("The demo worked", proc.stdout)
            report = json.loads((tree / "build" / "demo" / "report.json").read_text())
            self.assertEqual(report["first_frame"], 10000)
            self.assertEqual(report["take"]["frames"], 24000)
        finally:
            shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
