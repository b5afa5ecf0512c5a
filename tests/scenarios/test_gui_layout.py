"""Every patch the project ships, as a user sees it in Pd's real GUI (under
Xvfb): the help patches with their subpatches, the meta patch, the
examples and the demo patch open with no console error, and Tk draws no
box on top of another, no text outside the window and no cord through a
box.  A screenshot of each window is kept in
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
        self.assertEqual(len([p for p in self.patches if p.name.endswith("-help.pd")]), len(CLASSES))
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
