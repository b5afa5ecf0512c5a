"""Every patch the project ships, as a user sees it in Pd's real GUI (under
Xvfb): the help patches with their subpatches, the overview, meta and
abstraction patches, the examples (the README's first patch among them)
and the demo patch open with no console error, every window a user opens
(subpatches too) fits a 1366x768 laptop's 1366x680 below its menus with
all its contents, and Tk draws no box on top of another, no text outside
the window and no cord through a box.  A screenshot of each window is kept in
BUILD/layout/ for a look."""
import concurrent.futures
import pathlib
import re
import shutil
import tempfile
import unittest

import xqgui
import xqpd

REPO = xqpd.REPO
BUILD = xqpd.BUILD
SHOTS = BUILD / "layout"
VERSION = re.search(r"project\(xq_soundfile VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
CLASSES = ["xq_readsf~", "xq_writesf~", "xq_ftc_anchor", "xq_ftc_add", "xq_ftc_mult",
           "xq_ftc_compare", "xq_ftc_cycles"]
ABSTRACTIONS = ["xq_ftc_seconds", "xq_ftc_show", "xq_output~"]
SCREEN = (1366, 680)
MENU = 30


def canvases(patch_text):
    """Each canvas line's name, placement and size: (name, x, y, w, h)."""
    out = []
    for m in re.finditer(r"^#N canvas (-?\d+) (-?\d+) (\d+) (\d+) (\S+)", patch_text, re.M):
        out.append((m.group(5), int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4))))
    return out


def comment_texts(patch_text):
    return re.findall(r"^#X text -?\d+ -?\d+ (.*?)(?:, f \d+)?;$", patch_text, re.M | re.S)


@unittest.skipIf(xqpd.SANITIZE, "the layout does not depend on the build")
class ShippedPatchesInTheGui(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = xqgui.gui_workdir("xq-layout-")
        import test_package
        cls.folder = test_package.install(cls.tmp / "prefix")
        demo = cls.tmp / "demo"
        demo.mkdir()
        shutil.copy(REPO / "demo" / "xq_demo.pd", demo)
        cls.patches = sorted(cls.folder.glob("*.pd")) + sorted(cls.folder.glob("examples/*.pd")) + \
            [demo / "xq_demo.pd"]
        shutil.rmtree(SHOTS, ignore_errors=True)

        def one(patch):
            return xqgui.run_gui(patch, cwd=patch.parent, search_path=[cls.tmp / "prefix"],
                                 shots_dir=SHOTS / patch.stem)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            cls.runs = dict(zip(cls.patches, pool.map(one, cls.patches)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_every_patch_opens_without_error_and_lays_out_cleanly(self):
        self.assertEqual(sorted(p.name for p in self.patches if p.name.endswith("-help.pd")),
                         sorted(n + "-help.pd" for n in CLASSES + ABSTRACTIONS + ["xq_soundfile"]))
        for patch, run in self.runs.items():
            with self.subTest(patch.name):
                self.assertEqual(run.errors, [], run.console)
                self.assertEqual(run.console_problems(), [], run.console)
                subpatches = xqgui.subpatch_names(patch.read_text())
                self.assertEqual(len(run.windows), 1 + len(subpatches),
                                 [w.title for w in run.windows])
                for window in run.windows:
                    self.assertEqual(xqgui.layout_problems(window), [], window.title)
                    self.assertTrue(window.shot and pathlib.Path(window.shot).exists(), window.title)
                    self.assertLessEqual(window.width, SCREEN[0], window.title)
                    self.assertLessEqual(window.height, SCREEN[1], window.title)
                # every canvas opens within the laptop's screen, its
                # contents inside it (layout_problems: nothing outside)
                for name, x, y, w, h in canvases(patch.read_text()):
                    self.assertLessEqual(w, SCREEN[0], name)
                    self.assertLessEqual(h, SCREEN[1], name)
                    # placed so that it, with the menu bar Pd gives
                    # each window, stays on a 1366x768 screen
                    self.assertLessEqual(x + w, SCREEN[0], name)
                    self.assertLessEqual(y + h + MENU, 768, name)

    def test_help_patches_open_at_places_of_their_own(self):
        """Help patches opened one after another do not cover each other
        exactly: each main window has a place of its own."""
        places = {}
        for patch in self.patches:
            if patch.name.endswith("-help.pd"):
                name, x, y, w, h = canvases(patch.read_text())[0]
                places.setdefault((x, y), []).append(patch.name)
        self.assertEqual([names for names in places.values() if len(names) > 1], [])

    def test_help_patches_follow_pds_convention(self):
        """Title box, a reference subpatch naming every inlet, outlet and
        argument, see also, an updated-for line with the project's version,
        and the META subpatch whose DESCRIPTION the package manager lists."""
        for cls in CLASSES:
            with self.subTest(cls):
                text = (self.folder / (cls + "-help.pd")).read_text()
                self.assertRegex(text, r"#X obj \d+ \d+ %s;" % re.escape(cls))
                self.assertIn("pd reference;", text)
                reference = text[text.index("reference 0;"):text.index("pd reference;")]
                for heading in ("INLET", "OUTLET", "ARGUMENT"):
                    self.assertIn(heading, reference)
                self.assertIn("see also:", text)
                self.assertRegex(text, r"#X text \d+ \d+ updated for xq_soundfile %s" % re.escape(VERSION))
                self.assertRegex(text, r"#X text \d+ \d+ DESCRIPTION \S+")
                self.assertRegex(text, r"#X text \d+ \d+ VERSION %s" % re.escape(VERSION))

    def test_no_comment_ends_a_number_with_a_period(self):
        """Pd reads "-3." as the number -3 and shows no period."""
        texts = {p.name: p.read_text() for p in self.patches}
        for name, text in texts.items():
            for comment in comment_texts(text):
                with self.subTest(name, comment=comment[:40]):
                    self.assertNotRegex(comment, r"(^|\s)-?\d+\.(\s|$)")


if __name__ == "__main__":
    unittest.main()
