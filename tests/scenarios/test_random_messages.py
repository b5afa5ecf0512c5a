"""Random messages to every class in the real Pd (the sanitized build runs
this too): players opening real files and raw descriptions of every kind,
recorders opening, starting and stopping takes, anchors marked, operators
fed good and bad frame time codes, block sizes switched, objects created
and cleared while they stream.  Pd must not crash, hang or report a
sanitizer finding, and afterwards every object must still work: a player
plays a file from its first frame into a recorder whose take holds it, and
the operators compute.

-batch with the players' disk in lock-step keeps each run short and
repeatable: a run is given by its seed (XQ_RANDOM_SEED adds one)."""
import os
import random
import time
import unittest

import numpy as np
import soundfile

import xqpd
from readsf_helpers import count_wav, seq_job

PATCH = "random_messages.pd"
MESSAGES = 1500

RAW_VALUES = {
    "onset": [0, 0, 1, 7, 100, 9999, 1e9, -5, 2.5],
    "header": [0, 0, 44, 100, 1, -1, 65536, 1e9, 3.7],
    "channels": [1, 2, 3, 8, 64, 65, 1024, 2049, 65535, 65536, 0, -2, 1e9],
    "width": [2, 3, 4, 8, 1, 5, 7, 16, 1024, 0, 1e30],
    "endian": ["b", "l", "", "x"],
}
FILES = ["count.wav", "st24.wav", "f64.wav", "short.wav", "tiny.wav", "raw.raw",
         "nothere.wav", "/nonexistent/x.wav"]


def fixtures():
    k = np.arange(1, 5001)
    return {
        "count.wav": count_wav(10000),
        "st24.wav": xqpd.wave_bytes(np.stack([k, -k], axis=1).tolist(), 3),
        "f64.wav": xqpd.wave_bytes([[float(v)] for v in range(1, 801)], 8, extensible=True),
        # announces 3000 frames, holds 1000
        "short.wav": count_wav(3000)[:44 + 4 * 1000],
        # less than one frame of stereo 16-bit
        "tiny.wav": xqpd.wave_bytes([[1, 2]], 2)[:44] + b"\1\0",
        "raw.raw": bytes(range(256)) * 200,
    }


class Generator:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def pick(self, seq):
        return self.r.choice(seq)

    def ftc(self):
        r = self.r.random()
        if r < 0.6:
            return "1 0 %d" % self.r.randrange(0, 30000)
        if r < 0.7:
            return "%d %d %d" % (self.pick([1, -1]), self.r.randrange(0, 128),
                                 self.r.randrange(0, 16777216))
        return self.pick(["-1 0 5", "1 0", "1 0 0 0", "a b c", "1 0 2.5", "1 200 0",
                          "1e30 0 0", "0 0 0", "1 -3 7", "self"])

    def player(self, name):
        r = self.r.random()
        if r < 0.3:
            f = self.pick(FILES)
            if self.r.random() < 0.5:
                v = RAW_VALUES
                return "%s open %s %s %s %s %s %s" % (
                    name, f, self.pick(v["onset"]), self.pick(v["header"]),
                    self.pick(v["channels"]), self.pick(v["width"]), self.pick(v["endian"]))
            flags = self.pick(["", "", "-wave ", "-nosuch "])
            onset = self.pick(["", "", " 100", " 5000", " -1"])
            return "%s open %s%s%s" % (name, flags, f, onset)
        if r < 0.45:
            return "%s start %s" % (name, self.ftc() if self.r.random() < 0.7 else "")
        if r < 0.6:
            return "%s stop %s" % (name, self.pick(["now", "end", "never", "", self.ftc()]))
        if r < 0.72:
            return "%s %s %s" % (name, self.pick(["loopstart", "looplength"]),
                                 self.pick([self.ftc(), "self", "1 0 1", "1 0 64"]))
        if r < 0.82:
            return "%s time %s" % (name, self.pick(["A", "B", "self", "nosuch", ""]))
        return "%s %s" % (name, self.pick(["1", "0", "print", "bang", "list 1 2 3", "foo",
                                           "symbol x", "7"]))

    def recorder(self, name):
        r = self.r.random()
        if r < 0.3:
            flags = " ".join(self.r.sample(["-bytes %s" % self.pick([2, 3, 4, 8, 5, 0]),
                                            "-rate %s" % self.pick([48000, 44100, 0, -1, 1e9]),
                                            "-wave", "-big", "-little", "-nosuch"],
                                           self.r.randrange(0, 3)))
            return "%s open %s take%d" % (name, flags, self.r.randrange(4))
        if r < 0.55:
            return "%s start %s" % (name, self.pick(["", "", "0.5", "0", self.ftc()]))
        if r < 0.8:
            return "%s stop %s" % (name, self.pick(["", "", self.ftc()]))
        if r < 0.9:
            return "%s time %s" % (name, self.pick(["A", "B", "self", "nosuch"]))
        return "%s %s" % (name, self.pick(["print", "bang", "1", "foo"]))

    def other(self):
        r = self.r.random()
        if r < 0.25:
            return "%s %s" % (self.pick(["A", "B"]), self.pick(["mark", "mark", "bang", "foo"]))
        if r < 0.55:
            return "%s %s" % (self.pick(["add", "add_r", "mult", "cmp", "cmp_r"]),
                              self.pick([self.ftc(), "bang", self.ftc(), "1 2"]))
        if r < 0.75:
            return "cyc %s" % self.pick(["loop_length " + self.ftc(), "offset " + self.ftc(),
                                         "get_start", "count " + self.ftc(), "bang",
                                         self.ftc()])
        if r < 0.9:
            return "blk %s" % self.pick(["0", "1", "1", "set 64", "set 256", "set 1024",
                                         "set 32"])
        # a player and a recorder made and cleared while they stream
        return ["pd-dyn obj 10 10 r d1", "pd-dyn obj 10 40 xq_readsf~ 2",
                "pd-dyn obj 10 80 xq_writesf~ 1", "pd-dyn connect 0 0 1 0",
                "pd-dyn connect 1 0 2 0", "d1 open count.wav", "d1 start",
                "pd-dyn clear"]

    def events(self):
        out, now = [], 0.0
        for _ in range(MESSAGES):
            now += self.pick([0, 0, 0, 0, 1, 3, 10, 30])
            r = self.r.random()
            if r < 0.35:
                msg = self.player(self.pick(["p1", "p2", "p3"]))
            elif r < 0.6:
                msg = self.recorder(self.pick(["w1", "w2"]))
            else:
                msg = self.other()
            for m in msg if isinstance(msg, list) else [msg]:
                out.append((now, m))
        return out, now


def health_events(t):
    """After the random messages: a player that plays count.wav into a
    recorder from its first frame, and the operators at work."""
    return [
        (t, "mark health"), (t, "printing 1"), (t, "blk 1"), (t, "blk set 256"),
        (t, "p1 stop"), (t, "p1 looplength self"), (t, "p1 loopstart 1 0 0"),
        (t, "p1 time self"), (t, "p1 open count.wav"),
        (t, "w1 stop"), (t, "w1 time self"),
        (t + 20, "w1 open -bytes 4 health"),
        (t + 40, "w1 start"), (t + 40, "p1 start"),
        (t + 300, "w1 stop"), (t + 300, "p1 stop"),
        (t + 310, "add_r 1 0 5"), (t + 310, "add 1 0 10"),
    ], t + 400


class RandomMessages(unittest.TestCase):
    SEEDS = [1, 2] + ([int(os.environ["XQ_RANDOM_SEED"])]
                      if os.environ.get("XQ_RANDOM_SEED") else [int(time.time()) % 100000])

    @classmethod
    def setUpClass(cls):
        jobs = []
        for seed in cls.SEEDS:
            events, end = Generator(seed).events()
            health, end = health_events(end + 50)
            jobs.append(seq_job(events + health, fixtures(), end + 100, record=False,
                                patch=PATCH, batch=True, timeout=300))
        cls.runs = dict(zip(cls.SEEDS, xqpd.run_many(jobs)))

    @classmethod
    def tearDownClass(cls):
        for run in cls.runs.values():
            xqpd.cleanup(run)

    def test_pd_survives_and_every_object_works_afterwards(self):
        for seed, run in self.runs.items():
            with self.subTest(seed=seed):
                self.assertEqual(run.returncode, 0, "seed %d: %r" % (seed, run))
                self.assertNotIn("did not settle", run.console, run)
                after = run.lines[run.lines.index("mark: health"):]
                self.assertIn("p1_frames: 1 0 10000", after, "seed %d" % seed)
                self.assertIn("ops: 1 0 15", after, "seed %d" % seed)
                self.assertIn("ops: 1 0 30", after, "seed %d" % seed)
                # the "w1 stop" of the check may end a take of the random
                # messages first: the health take is the last one reported
                frames = [l for l in after if l.startswith("w1_frames: ")]
                self.assertIn(len(frames), (1, 2), "seed %d: %s" % (seed, after))
                n = int(frames[-1].split()[-1])
                take, rate = soundfile.read(str(run.path("health.wav")), dtype="float32",
                                            always_2d=True)
                self.assertEqual(rate, 48000)
                self.assertEqual(len(take), n, "seed %d" % seed)
                # the player's channel: silence, then the file from its
                # first frame, every frame in order
                x = take[:, 0]
                nz = np.nonzero(x)[0]
                self.assertGreater(len(nz), 5000, "seed %d" % seed)
                np.testing.assert_array_equal(x[nz[0]:nz[0] + 10000][:len(x) - nz[0]],
                                              np.arange(1, 10001, dtype=np.float32)
                                              [:len(x) - nz[0]], "seed %d" % seed)


if __name__ == "__main__":
    unittest.main()
