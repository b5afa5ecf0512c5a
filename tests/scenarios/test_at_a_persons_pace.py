"""The main example of each help patch and every example, clicked in Pd's
real GUI (under Xvfb) as a person clicks: four seconds between clicks, with
Pd at 44.1 kHz and at 48 kHz, from an installed package.  Each run checks
what the patch's text promises, read from the boxes that show it (and from
the files the recordings wrote, which go to a folder of the test's own)."""
import concurrent.futures
import pathlib
import re
import shutil
import unittest

import xqgui
import xqpd

RATES = (44100, 48000)
PAUSE = "wait 4000"


def paced(*clicks):
    """DSP on, then the clicks with a person's pause after each."""
    out = ["; pd dsp 1", PAUSE]
    for c in clicks:
        out += [c, PAUSE]
    return out


def frames(text):
    assert text is not None and re.fullmatch(r"-?\d+", text), "no frame count shown: %r" % text
    return int(text)


def block_after(shown, exact):
    """An end reported by a clock after the block that held it: the anchor
    then reads the end itself or up to two blocks (of 64) later."""
    return exact <= shown <= exact + 128


# name: (patch in the package, clicks, check(test, window, console, takes, rate))
def check_player_help(t, w, console, takes, rate):
    t.assertEqual(frames(w.atom_at(400, 530)), 48000)
    # play loops the file from frame 4800 of the anchor, stop end ends it
    # on the end of a whole loop
    ended = frames(w.atom_at(110, 385))
    loops = (ended - 4800) // 48000
    t.assertGreaterEqual(loops, 1)
    t.assertTrue(block_after(ended, 4800 + loops * 48000), ended)


def check_recorder_help(t, w, console, takes, rate):
    t.assertEqual(frames(w.atom_at(20, 575)), rate // 10)       # 0.1 s after the mark
    t.assertEqual(frames(w.atom_at(200, 575)), rate)            # one second
    t.assertEqual(frames(w.atom_at(880, 590)), rate)            # the take played back
    import soundfile
    t.assertEqual(soundfile.info(str(takes / "xq-take.wav")).frames, rate)


def check_first_patch(t, w, console, takes, rate):
    t.assertEqual(frames(w.atom_at(400, 490)), 96000)
    start = rate // 10
    ended = frames(w.atom_at(330, 335))
    loops = (ended - start) // 96000
    t.assertGreaterEqual(loops, 1)
    t.assertTrue(block_after(ended, start + loops * 96000), ended)


def check_two_players(t, w, console, takes, rate):
    t.assertEqual(frames(w.atom_at(440, 430)), 24000)
    t.assertEqual(xqpd.PdRun(console, 0, takes, []).printed("left-end"), ["bang"])
    t.assertEqual(xqpd.PdRun(console, 0, takes, []).printed("right-end"), ["bang"])


def check_loop_phase(t, w, console, takes, rate):
    # the last change (stop end) came after four pauses of 4 s
    t.assertGreater(frames(w.atom_at(700, 260)), 4 * rate)


def check_late_join(t, w, console, takes, rate):
    t.assertGreater(frames(w.atom_at(300, 315)), 4800)


def check_level_start(t, w, console, takes, rate):
    import soundfile
    t.assertEqual(frames(w.atom_at(440, 445)), rate)
    t.assertGreater(frames(w.atom_at(200, 485)), 0)
    take, _ = soundfile.read(str(takes / "xq-level.wav"), dtype="float32")
    t.assertEqual(len(take), rate)
    t.assertGreaterEqual(abs(take[0]), 0.25)


def check_preroll(t, w, console, takes, rate):
    import soundfile
    keep = frames(w.atom_at(460, 395))
    started = frames(w.atom_at(20, 570))
    # the take begins with the input kept since arm, four seconds before
    # keep: nearly the whole buffer (131072 frames of 16-bit mono)
    t.assertGreaterEqual(keep - started, rate)
    t.assertLessEqual(keep - started, 131072)
    t.assertEqual(frames(w.atom_at(300, 570)), keep + rate - started)
    t.assertEqual(soundfile.info(str(takes / "xq-preroll.wav")).frames, keep + rate - started)


def check_punch_in(t, w, console, takes, rate):
    import soundfile
    start = frames(w.atom_at(380, 560))
    t.assertGreater(start, 0)
    t.assertEqual(start % 24000, 0)
    t.assertEqual(frames(w.atom_at(640, 560)), 48000)
    t.assertEqual(soundfile.info(str(takes / "xq-punch.wav")).frames, 48000)


def unbroken_tone(take, hz, rate):
    """How far TAKE strays from one sine of HZ (least squares over its
    whole length): a frame lost, doubled or shifted anywhere moves the
    phase from there on by 2 pi HZ / RATE, some 0.01 of the 0.2 here."""
    import numpy as np
    n = np.arange(len(take)) * (2 * np.pi * hz / rate)
    basis = np.stack([np.cos(n), np.sin(n)], axis=1)
    fit, *_ = np.linalg.lstsq(basis, take, rcond=None)
    return np.abs(basis @ fit - take).max()


def check_rotating_takes(t, w, console, takes, rate):
    import numpy as np
    import soundfile
    run = xqpd.PdRun(console, 0, takes, [])
    starts = [frames(s.split()[2]) for s in run.printed("take-start")]
    written = [frames(s.split()[2]) for s in run.printed("take-frames")]
    # record, 12 s, stop: takes of 5 s from the click, the last one cut short
    t.assertEqual(len(starts), 3, console)
    t.assertEqual(len(written), 3, console)
    t.assertEqual(sorted(p.name for p in takes.iterdir()),
                  ["xq-take-%03d.wav" % k for k in (1, 2, 3)])
    # the rotations are 5000 ms apart on the message's own samples
    t.assertEqual(written[1], 5 * rate)
    for k in (0, 1):
        t.assertEqual(starts[k + 1], starts[k] + written[k])
    data = []
    for k, count in enumerate(written):
        take, file_rate = soundfile.read(str(takes / ("xq-take-%03d.wav" % (k + 1))), dtype="float64")
        t.assertEqual((len(take), file_rate), (count, rate))
        data.append(take)
    # end to end the takes hold the two tones without a break (16-bit
    # samples round by 3e-5)
    joined = np.concatenate(data)
    for channel, hz in ((0, 440), (1, 660)):
        t.assertLess(unbroken_tone(joined[:, channel], hz, rate), 2e-4, hz)
    t.assertEqual(frames(w.atom_at(300, 590)), starts[-1])
    t.assertEqual(frames(w.atom_at(560, 590)), written[-1])
    t.assertEqual(frames(w.atom_at(840, 400)), written[1])      # take 2 played back


CASES = {
    "xq_readsf~": ("xq_readsf~-help.pd", paced("play", "stop end"), check_player_help),
    "xq_writesf~": ("xq_writesf~-help.pd", paced("record", "open /tmp/xq-take.wav, start"),
                    check_recorder_help),
    "00": ("examples/00-first-patch.pd", paced("play", "stop end"), check_first_patch),
    "01": ("examples/01-two-players-one-anchor.pd", paced("play", "stop end"), check_two_players),
    "02": ("examples/02-loop-keeps-phase.pd",
           paced("play", "looplength 1 0 12000", "looplength 1 0 6000", "stop end"), check_loop_phase),
    "03": ("examples/03-late-join-in-phase.pd", paced("play", "join", "stop end"), check_late_join),
    "04": ("examples/04-level-start.pd", paced("arm", "sound", "play the take"), check_level_start),
    # (a person reads the text before arm: the anchor that counts from the
    # opening is then older at arm than the wait until keep, as the text asks)
    "05": ("examples/05-preroll.pd", paced(PAUSE, "arm", "keep", "play the take"), check_preroll),
    "06": ("examples/06-punch-in-on-an-anchor.pd", paced("backing", "punch", "play take", "stop end"),
           check_punch_in),
    # (record, 12 s, stop: three takes; then the second played back)
    "07": ("examples/07-rotating-takes.pd", paced("record", PAUSE, "stop", "2"),
           check_rotating_takes),
}


@unittest.skipIf(xqpd.SANITIZE, "the patches do not depend on the build")
class AtAPersonsPace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import test_package
        cls.tmp = xqgui.gui_workdir("xq-pace-")
        cls.prefix = cls.tmp / "prefix"
        test_package.install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_help_and_examples_at_44_1_and_48_khz(self):
        jobs = [(name, rate) for name in CASES for rate in RATES]

        def one(job):
            name, rate = job
            patch, clicks, _ = CASES[name]
            # each run has a package of its own, its recordings in its folder
            root = self.tmp / ("%s-%d" % (name.strip("~"), rate))
            package = root / "xq_soundfile"
            shutil.copytree(self.prefix / "xq_soundfile", package)
            target = package / patch
            takes = target.parent / "takes"
            takes.mkdir()
            target.write_text(xqgui.takes_beside_patch(target.read_text()))
            run = xqgui.run_gui(target, cwd=target.parent, search_path=[root], open_subpatches=[],
                                clicks=[xqgui.takes_beside_patch(c) for c in clicks], timeout=150,
                                settle_ms=500, rate=rate)
            return run, takes
        with concurrent.futures.ThreadPoolExecutor(max_workers=9) as pool:
            results = dict(zip(jobs, pool.map(one, jobs)))
        for (name, rate), (run, takes) in results.items():
            with self.subTest(name, rate=rate):
                self.assertEqual(run.errors, [], run.console)
                self.assertEqual(run.console_problems(), [], run.console)
                CASES[name][2](self, run.windows[0], run.console, takes, rate)


if __name__ == "__main__":
    unittest.main()
