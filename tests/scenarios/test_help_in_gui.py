"""The help patches as a user meets them, in Pd's real GUI under Xvfb,
from a fresh install: right-click -> Help on each object opens its help
patch from the package folder (installed with `cmake --install` or
unpacked from the .dek) or from the build folder, and every message box in each help patch, clicked
in a user's order, does its work with no console error beyond the one a
comment announces."""
import collections
import concurrent.futures
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import xqgui
import xqpd
import test_package

BUILD = xqpd.BUILD
CLASSES = ["xq_readsf~", "xq_writesf~", "xq_ftc_anchor", "xq_ftc_add", "xq_ftc_mult",
           "xq_ftc_compare", "xq_ftc_cycles"]
ABSTRACTIONS = ["xq_ftc_seconds", "xq_ftc_show"]
NOT_A_CODE = "<- not a frame time code"
EXTRA = pathlib.Path(".local/lib/pd/extra")

# Each help patch's message boxes in the order a user would click them
# ("wait N": give the disk thread N ms), what must be printed, and the
# errors its comments announce.
CLICKS = {
    "xq_ftc_add": (["1 0 1000", "-1 0 50000", "-1 0 48000", "bang", "time2 1 0 500", "1 0 1000",
                    "1 0 10", "1 0 48000", "1 0 1000", "1 0"],
                   {"sum": ["1 0 49000", "-1 0 2000", "1 0 0", "1 0 0", "1 0 1500", "1 0 49000"]},
                   1),
    "xq_ftc_mult": (["1 0 5", "-1 0 5", "1 0 48000", "bang", "2", "1 0 5", "0.5", "1 0 5 7"],
                    {"product": ["1 0 2", "-1 0 3", "1 0 24000", "1 0 24000", "1 0 10"]}, 1),
    "xq_ftc_compare": (["1 0 1000", "1 0 48000", "-1 0 5", "bang", "right 1 0 96000", "1 0 48000",
                        "1 0 48000#2", "1 0 48000", "1 x 5"],
                       {"smaller": ["bang", "bang", "bang", "bang"], "equal": ["bang", "bang"]}, 1),
    "xq_ftc_anchor": (["mark", "bang", "loop_length 1 0 48000", "bang#2"],
                      {"help-anchor": 1, "next-start": 1}, 0),
    "xq_ftc_cycles": (["mark", "bang", "loop_length 1 0 48000", "offset 1 0 12000", "offset 1 0 0",
                       "bang#2", "get_start", "2", "1 1 0 1500", "count 1 0 120000", "1 0 24000",
                       "count 1 0 120000"],
                      {"anchor-time": 1,
                       # the starts from now depend on when the clicks came
                       "cycles": [None, None, None, "1 0 96000", "2.5", "5"]},
                      0),
    "xq_readsf~": (["; pd dsp 1", "play", "wait 500", "looplength 1 0 12000", "loopstart 1 0 2400",
                    "looplength self", "stop 1 0 96000", "stop never", "stop end", "wait 1500",
                    "mark", "time help-readsf, open xq_readsf-help.wav, start 1 0 4800, stop never",
                    "wait 500", "stop now", "wait 300", "time self", "open -wave xq_readsf-help.wav 4800",
                    "wait 300", "start", "wait 300", "stop", "open xq_readsf-help.wav 0 44 2 2 l",
                    "wait 300", "start", "wait 200", "print", "stop now", "wait 200", "; pd dsp 0"],
                   {}, 0),
    "xq_writesf~": (["; pd dsp 1", "record", "wait 2500", "open /tmp/xq-take.wav, start", "wait 300",
                     "mark", "time help-writesf, open /tmp/xq-take", "0.1 0", "1.1 0", "wait 1500",
                     "open -bytes 3 /tmp/xq-take.wav", "start", "wait 200", "stop", "wait 300",
                     "open -bytes 4 -rate 44100 /tmp/xq-take.WAVE", "start 0.1", "wait 300", "stop",
                     "wait 300", "open -big /tmp/xq-take", "time self", "start", "wait 200", "print",
                     "stop", "wait 300", "; pd dsp 0"],
                    {}, 0),
}


def printed(console, tag):
    return [l[len(tag) + 2:].strip() if l.startswith(tag + ": ") else "bang"
            for l in console.splitlines() if l.startswith(tag + ": ") or l.strip() == tag + ": bang"
            or l.strip() == tag + ":"]


def message_boxes(patch_text):
    """The texts of the main window's message boxes as Pd shows them, but
    for the empty ones that show results."""
    main = re.sub(r"^#N canvas [^\n]*\n.*?^#X restore [^\n]*\n", "", patch_text.split("\n", 1)[1],
                  flags=re.M | re.S)
    out = []
    for m in re.finditer(r"^#X msg -?\d+ -?\d+ ?(.*?)(?:, f \d+)?;$", main, re.M | re.S):
        text = m.group(1).replace(" \\, ", ", ").replace("\\; ", "; ").replace("\\$", "$")
        if text.strip():
            out.append(" ".join(text.split()))
    return out


@unittest.skipIf(xqpd.SANITIZE, "the patches do not depend on the build")
class HelpInTheGui(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = xqgui.gui_workdir("xq-help-")
        cls.installed = cls.tmp / "installed"
        test_package.install(cls.installed)
        subprocess.run(["cmake", "--build", str(BUILD), "--target", "package"], check=True,
                       stdout=subprocess.DEVNULL)
        version = test_package.cache_value(BUILD, "CMAKE_PROJECT_VERSION")
        cpu = re.search(r"\(Linux-(\S+)-32\)\.dek$", " ".join(str(p) for p in BUILD.glob("*.dek")))
        dek = BUILD / ("xq_soundfile[v%s](Linux-%s-32).dek" % (version, cpu.group(1)))
        # the package where a user has it: in the externals folder of a
        # home, installed with cmake or unpacked from the .dek as Pd's
        # package manager does
        cls.homes = {"cmake --install": cls.tmp / "home-install", ".dek": cls.tmp / "home-dek"}
        test_package.install(cls.homes["cmake --install"] / EXTRA)
        with zipfile.ZipFile(dek) as z:
            z.extractall(cls.homes[".dek"] / EXTRA)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_right_click_help_opens_each_help_patch_from_the_package(self):
        fixture = xqpd.PATCHES / "help_objects.pd"

        def one(how):
            if how == "build folder":
                return xqgui.run_gui(fixture, cwd=self.tmp, search_path=[BUILD], open_subpatches=[],
                                     help_of_every_box="xq_")
            return xqgui.run_gui(fixture, cwd=self.tmp, open_subpatches=[], help_of_every_box="xq_",
                                 env={"HOME": str(self.homes[how])})
        # where the library, its abstractions and their help patches are:
        # the package in a home's externals folder (found through the
        # fixture's [declare -path xq_soundfile -lib xq_soundfile], as a
        # user's patch finds it), and the build folder given with -path
        places = {how: self.homes[how] / EXTRA / "xq_soundfile" for how in self.homes}
        places["build folder"] = BUILD
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            runs = dict(zip(places, pool.map(one, places)))
        for how, run in runs.items():
            folder = places[how]
            with self.subTest(how):
                self.assertEqual(run.errors, [], run.console)
                self.assertEqual(run.console_problems(), [], run.console)
                # (Pd may write a folder of its standard path with "//")
                titles = [re.sub(r"/+", "/", w.title) for w in run.windows[1:]]
                expected = ["%s-help.pd  - %s" % (c, folder) for c in CLASSES + ABSTRACTIONS]
                # (their layout is test_gui_layout's: windows opened here
                # share a screen and Pd may shrink them to fit)
                self.assertEqual(sorted(titles), sorted(expected))

    def test_every_click_in_every_help_patch_works(self):
        folder = self.installed / "xq_soundfile"

        # the recorder's help records beside its copy, not into /tmp
        takes = self.tmp / "takes"
        takes.mkdir()
        writesf = self.tmp / "xq_writesf~-help.pd"
        writesf.write_text(xqgui.takes_beside_patch((folder / writesf.name).read_text()))

        def one(cls):
            patch = writesf if cls == "xq_writesf~" else folder / (cls + "-help.pd")
            clicks = [xqgui.takes_beside_patch(c) for c in CLICKS[cls][0]]
            # (the package folder on the path: the copy finds the abstractions)
            return xqgui.run_gui(patch, cwd=self.tmp, search_path=[self.installed, folder],
                                 open_subpatches=[], clicks=clicks, timeout=90)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = dict(zip(CLASSES, pool.map(one, CLASSES)))
        for cls, run in runs.items():
            clicks, prints, announced = CLICKS[cls]
            with self.subTest(cls):
                self.assertEqual(run.errors, [], run.console)
                problems = run.console_problems()
                self.assertEqual(len(problems), announced, run.console)
                # every message box of the patch is clicked
                text = (folder / (cls + "-help.pd")).read_text()
                boxes = collections.Counter(message_boxes(text))
                clicked = collections.Counter(re.sub(r"#\d+$", "", c) for c in clicks
                                              if not c.startswith("wait "))
                self.assertEqual(set(boxes), set(clicked), "boxes never clicked or not there")
                for box, n in boxes.items():
                    self.assertGreaterEqual(clicked[box], n, box)
                for tag, want in prints.items():
                    got = printed(run.console, tag)
                    if isinstance(want, int):
                        self.assertGreaterEqual(len(got), want, "%s\n%s" % (tag, run.console))
                    else:
                        got = [None if w is None else g for g, w in zip(got, want)] + got[len(want):]
                        self.assertEqual(got, want, "%s\n%s" % (tag, run.console))
                self.assertEqual(announced, text.count(NOT_A_CODE))
        self.assertEqual(sorted(f.name for f in takes.iterdir()), ["xq-take.WAVE", "xq-take.wav"])


if __name__ == "__main__":
    unittest.main()
