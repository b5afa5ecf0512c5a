"""Every patch the project ships, saved by Pd and read back: Pd prints and
saves each float with six significant digits, so a number above 999999 in
a shipped patch (a message box start 1 0 1063041, a comment that names a
frame count) would come back changed, and a schedule would move without a
word.  Each patch is opened in a headless Pd, saved with menusave over a
copy, and compared with what was shipped, atom by atom."""
import pathlib
import re
import shutil
import tempfile
import unittest

import xqpd

REPO = xqpd.REPO


def shipped_patches():
    return sorted(list((REPO / "help").glob("*.pd")) + list((REPO / "abstractions").glob("*.pd")) +
                  list((REPO / "examples").glob("*.pd")) + list((REPO / "demo").glob("*.pd")))


def records(text):
    """The patch's records as Pd reads them, each a list of atoms (a float
    atom as its value, anything else as its text).  Pd writes a canvas's
    connections in an order of its own: they are compared as a set."""
    out, connects = [], []
    for record in re.split(r"(?<!\\);\s*", text.strip()):
        words = [w for w in re.split(r"(?<!\\)\s+", record.strip()) if w]
        if not words:
            continue
        atoms = []
        for word in words:
            try:
                atoms.append(float(word))
            except ValueError:
                atoms.append(word)
        if atoms[:2] == ["#X", "connect"]:
            connects.append(tuple(atoms))
            continue
        if connects:
            out.append(sorted(connects))
            connects = []
        out.append(atoms)
    if connects:
        out.append(sorted(connects))
    return out


def changes(before, after):
    a, b = records(before), records(after)
    diff = [(x, y) for x, y in zip(a, b) if x != y]
    if len(a) != len(b):
        diff.append(("%d records" % len(a), "%d records" % len(b)))
    return diff


class PatchesSurviveSaving(unittest.TestCase):
    def test_every_shipped_patch_saves_unchanged(self):
        patches = shipped_patches()
        self.assertGreater(len(patches), 15)
        work = pathlib.Path(tempfile.mkdtemp(prefix="xq-save-"))
        self.addCleanup(shutil.rmtree, work, True)
        jobs, copies = [], {}
        for patch in patches:
            folder = work / patch.parent.name
            folder.mkdir(exist_ok=True)
            copies[patch] = folder / patch.name
            jobs.append(dict(patch=patch, directory=folder, batch=True,
                             extra_args=["-path", str(REPO / "abstractions")],
                             sends=["pd-%s menusave" % patch.name, "pd quit"]))
        runs = xqpd.run_many(jobs)
        for patch, run in zip(patches, runs):
            with self.subTest(str(patch.relative_to(REPO))):
                saved = copies[patch].read_text()
                self.assertEqual(changes(patch.read_text(), saved), [], run.console)
                self.assertNotEqual(saved, "", run.console)


if __name__ == "__main__":
    unittest.main()
