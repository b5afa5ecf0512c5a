"""Takes that Pd is killed under (SIGKILL, as the OOM killer or a power cut
leaves them): libsndfile, sox and xq_readsf~ each read an exact prefix of
the recorded counter, at most one second short of what was recorded
before the kill.  Three recorders run at once in writesf_crash.pd: 2
channels 24-bit with the default buffer, 1 channel 16-bit with the largest
buffer (whose disk thread perform wakes only every 10.9 s), and 2 channels
float with -rf64.  One kill comes before the first commit (the header
written at open must let readers find the data), the others at times drawn
with a fixed seed."""
import os
import pathlib
import random
import shlex
import signal
import subprocess
import threading
import time
import unittest

import numpy as np
import soundfile

import xqpd
from readsf_helpers import seq_job

RATE = 48000
# (receiver, "open" flags, file, channels, bytes per sample, header size)
TAKES = [
    ("rec24", "-bytes 3", "t24.wav", 2, 3, 44),
    ("rec16", "", "t16.wav", 1, 2, 44),
    ("recf", "-bytes 4 -rf64", "tf.wav", 2, 4, 116),
]
_RNG = random.Random(5)
KILLS = [0.3] + [round(_RNG.uniform(1.0, 3.5), 2) for _ in range(2)]


def expected_frames(name, first, n):
    """The counter as the recorder stores it, from counter value FIRST on."""
    c = np.arange(first, first + n, dtype=np.int64)
    if name == "t16.wav":
        # the conversion clips -1.0 to -32767, as Pd's does
        return np.maximum(c % 65536 - 32768, -32767).reshape(-1, 1)
    return np.stack([c, -c], axis=1)


def decoded(name, data):
    """What libsndfile read, in the units of expected_frames."""
    scale = {"t24.wav": 2.0 ** 23, "t16.wav": 2.0 ** 15, "tf.wav": 2.0 ** 23}[name]
    return np.rint(data * scale).astype(np.int64)


def first_counter(name, row):
    v = int(row[0])
    return v + 32768 if name == "t16.wav" else v


def kill_during_takes(seconds):
    """Runs writesf_crash.pd with the three takes started and SIGKILLs Pd
    SECONDS after its first progress line; returns the folder and the
    last logical time (ms) Pd printed before the kill."""
    d = xqpd.workdir()
    patch = xqpd.PATCHES / "writesf_crash.pd"
    (d / patch.name).write_bytes(patch.read_bytes())
    cmd = shlex.split(xqpd.PD) + ["-nogui", "-nosound", "-stderr", "-noprefs", "-nrt",
                                  "-r", str(RATE), "-path", str(xqpd.BUILD),
                                  "-lib", "xq_soundfile", "-open", str(d / patch.name)]
    for rec, flags, name, *_ in TAKES:
        cmd += ["-send", "%s open %s %s" % (rec, flags, name), "-send", "%s start" % rec]
    env = dict(os.environ)
    env.update(xqpd._sanitizer_env())
    proc = subprocess.Popen(cmd, cwd=d, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = {"at": None, "first": threading.Event(), "lines": []}

    def read():
        for raw in proc.stdout:
            line = raw.decode("utf-8", "replace").strip()
            seen["lines"].append(line)
            if line.startswith("at: "):
                seen["at"] = float(line[4:])
                seen["first"].set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    if not seen["first"].wait(30):
        proc.kill()
        raise AssertionError("Pd printed no progress: %s" % "\n".join(seen["lines"]))
    time.sleep(seconds)
    at = seen["at"]
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    reader.join(5)
    return d, at, seen["lines"]


def sox_raw(path):
    return subprocess.run(["sox", str(path), "-t", "raw", "-"], capture_output=True,
                          check=True).stdout


class KilledTakes(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with_kills = [None] * len(KILLS)

        def kill(i):
            with_kills[i] = kill_during_takes(KILLS[i])

        threads = [threading.Thread(target=kill, args=(i,)) for i in range(len(KILLS))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        cls.kills = with_kills
        # every killed take played by xq_readsf~ into Pd's own [writesf~]
        jobs, cls.played = [], []
        for d, _, _ in cls.kills:
            for _, _, name, nch, _, _ in TAKES:
                frames = soundfile.info(str(d / name)).frames
                jobs.append(seq_job([(0, "a open %s" % name), (0, "a time main"),
                                     (0, "a start 1 0 4800")],
                                    fixtures={name: (d / name).read_bytes()},
                                    length_ms=int(frames / 48) + 400))
                cls.played.append((d, name, nch, frames))
        cls.runs = xqpd.run_many(jobs)

    @classmethod
    def tearDownClass(cls):
        for run in cls.runs:
            xqpd.cleanup(run)
        for d, _, _ in cls.kills:
            if not xqpd.KEEP:
                import shutil
                shutil.rmtree(d, ignore_errors=True)

    def test_libsndfile_and_sox_read_a_prefix_at_most_a_second_short(self):
        for (d, at, lines), seconds in zip(self.kills, KILLS):
            for _, _, name, nch, width, header in TAKES:
                with self.subTest(kill=seconds, take=name):
                    path = d / name
                    data, rate = soundfile.read(str(path), dtype="float64", always_2d=True)
                    self.assertEqual((rate, data.shape[1]), (RATE, nch))
                    n = len(data)
                    # recorded before the kill: at least up to Pd's last
                    # progress line (the takes start with the first block)
                    self.assertGreaterEqual(n, int(at * RATE / 1000) - RATE, (at, lines))
                    self.assertLessEqual(n * nch * width, path.stat().st_size - header)
                    values = decoded(name, data)
                    if n:
                        first = first_counter(name, values[0])
                        self.assertLessEqual(first, 64)
                        np.testing.assert_array_equal(values, expected_frames(name, first, n))
                    raw = sox_raw(path)
                    self.assertEqual(len(raw), n * nch * width)
                    self.assertEqual(raw, path.read_bytes()[header:header + len(raw)])
                    head = path.read_bytes()[:header]
                    if head[-4:] != b"\xff\xff\xff\xff":
                        # a committed header counts the frames sox reads
                        info = subprocess.run(["sox", "--i", "-s", str(path)],
                                              capture_output=True, text=True, check=True)
                        self.assertEqual(info.stdout.strip(), str(n))

    def test_the_first_kill_comes_before_a_commit(self):
        d, _, _ = self.kills[0]
        for _, _, name, _, _, header in TAKES:
            head = (d / name).read_bytes()[:header]
            self.assertEqual(head[4:8], b"\xff\xff\xff\xff", name)
            self.assertEqual(head[-4:], b"\xff\xff\xff\xff", name)

    def test_xq_readsf_plays_the_same_prefix(self):
        for run, (d, name, nch, frames) in zip(self.runs, self.played):
            with self.subTest(take=str(d / name)):
                self.assertEqual(run.printed("a_frames"), ["1 0 %d" % frames], run)
                out, _ = soundfile.read(str(run.path("out.wav")), dtype="float64",
                                        always_2d=True)
                played = decoded(name, out[4800:4800 + frames, :nch])
                self.assertEqual(len(played), frames, run)
                if frames:
                    first = first_counter(name, played[0])
                    np.testing.assert_array_equal(played, expected_frames(name, first, frames))
                self.assertFalse(out[4800 + frames:, :nch].any(), "nothing after the take")


class CommitTrace(unittest.TestCase):
    """A 12 s take of each recorder, traced by the preloaded shim: while it
    records its data is synced, and then its header rewritten, at least
    once a second; every header rewrite follows a sync of its file."""
    SECONDS = 12

    @classmethod
    def setUpClass(cls):
        from readsf_helpers import preload_shim
        cls.dir = xqpd.workdir()
        log = cls.dir / "trace.log"
        sends = []
        for rec, flags, name, *_ in TAKES:
            sends += ["%s open %s %s" % (rec, flags, name), "%s start" % rec]
        cls.run_ = xqpd.run_patch("writesf_crash.pd", directory=cls.dir, timeout=60,
                                  sends=sends + ["stopat %d" % (cls.SECONDS * 1000)],
                                  env={"LD_PRELOAD": preload_shim(),
                                       "XQ_TRACE_NAME": str(cls.dir) + "/",
                                       "XQ_TRACE_LOG": str(log)})
        cls.events = [line.split() for line in log.read_text().splitlines()]

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.run_)

    def test_syncs_and_header_commits_at_least_once_a_second(self):
        self.assertEqual(self.run_.errors(), [], self.run_)
        for _, _, name, *_ in TAKES:
            with self.subTest(take=name):
                mine = [(float(t), what) for t, what, path in self.events
                        if path.endswith("/" + name)]
                # the header at open, the commits, the header at close and
                # the close's sync (a commit's sync that the stop overtook
                # may still return after the header at close)
                self.assertEqual(mine[0][1], "header")
                opened = mine[0][0]
                last = max(i for i, (_, w) in enumerate(mine) if w == "header")
                closed = mine[last][0]
                self.assertIn("sync", [w for _, w in mine[last + 1:]])
                recording = mine[1:last]
                syncs = [t for t, w in recording if w == "sync"]
                headers = [t for t, w in recording if w == "header"]
                self.assertGreaterEqual(len(headers), self.SECONDS, mine)
                for times in (syncs, headers):
                    gaps = np.diff([opened] + times + [closed])
                    self.assertLessEqual(gaps.max(), 1.0, mine)
                # every commit's header comes after a sync that ended since
                # the header before
                previous = opened
                for h in headers:
                    self.assertTrue(any(previous < t < h for t in syncs), (h, mine))
                    previous = h
                self.assertEqual(soundfile.info(str(self.run_.path(name))).frames,
                                 self.SECONDS * RATE)


if __name__ == "__main__":
    unittest.main()
