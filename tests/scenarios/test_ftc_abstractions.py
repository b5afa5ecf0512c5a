"""The shipped abstractions [xq_ftc_show] and [xq_ftc_seconds] in the real
Pd, against values Python computes: every frame count a frame time code can
hold printed with all its digits and as h:mm:ss+frames at several rates,
and seconds with frames turned into exact frame time codes."""
import random
import shutil
import unittest

import xqpd

ABSTRACTIONS = xqpd.REPO / "abstractions"
EDGES = [0, 1, -1, 999999, 1000000, 1063041, -1063041, 15999999, 16000000, 16777215, 16777216,
         16777217, -16777216, 33554431, 999999999, 1000000000, 2147483647, -2147483648]


def ftc(v):
    """The canonical frame time code of V, as the library makes it."""
    m = 2 ** 31 if v == -2 ** 31 else abs(v)
    return (1 if v >= 0 else -1, m >> 24, m & 0xFFFFFF)


def clock(v, rate):
    s, f = divmod(abs(v), rate)
    return "%s%d:%02d:%02d+%d" % ("-" if v < 0 else "", s // 3600, s // 60 % 60, s % 60, f)


def patch(messages, obj, tags):
    """A batch patch: MESSAGES (one message box, comma separated) into OBJ,
    whose outlets print under TAGS."""
    lines = ["#N canvas 0 0 450 300 12;", "#X obj 20 20 loadbang;",
             "#X msg 20 50 %s;" % " \\, ".join(messages), "#X obj 20 80 %s;" % obj,
             "#X msg 200 20 \\; pd quit;", "#X connect 0 0 1 0;", "#X connect 1 0 2 0;"]
    for i, tag in enumerate(tags):
        lines.append("#X obj %d 110 print %s;" % (20 + 180 * i, tag))
    for i in range(len(tags)):
        lines.append("#X connect 2 %d %d 0;" % (i, 4 + i))
    lines.append("#X connect 0 0 3 0;")
    return "\n".join(lines) + "\n"


def run(text, rate, name):
    source = xqpd.workdir()
    try:
        (source / name).write_text(text)
        result = xqpd.run_patch(source / name, batch=True, srate=rate,
                                extra_args=["-path", str(ABSTRACTIONS)])
        xqpd.cleanup(result)
        return result
    finally:
        shutil.rmtree(source, ignore_errors=True)


class FrameTimeCodeShow(unittest.TestCase):
    def test_every_digit_and_the_clock_at_several_rates(self):
        rng = random.Random(20)
        values = EDGES + [rng.randint(-2 ** 31, 2 ** 31 - 1) for _ in range(300)] + \
            [rng.randint(-2 ** 24, 2 ** 24) for _ in range(100)]
        messages = ["%d %d %d" % ftc(v) for v in values]
        # forms that are not canonical mean the same value
        odd = {"1 0 -5": -5, "-1 0 0": 0, "1 0 20000000": 20000000, "1 1 -1": 16777215}
        cases = [(None, 44100, "xq_ftc_show"), (None, 48000, "xq_ftc_show"),
                 (96000, 48000, "xq_ftc_show 96000"), (192000, 44100, "xq_ftc_show 192000")]
        for arg, pd_rate, obj in cases:
            rate = arg or pd_rate
            with self.subTest(obj, pd_rate=pd_rate):
                result = run(patch(messages + list(odd), obj, ["exact", "clock"]), pd_rate,
                             "show.pd")
                self.assertEqual(result.errors(), [], result.console)
                want = values + list(odd.values())
                self.assertEqual(result.printed("exact"), ["symbol %d" % v for v in want])
                self.assertEqual(result.printed("clock"), ["symbol " + clock(v, rate) for v in want])


class FrameTimeCodeSeconds(unittest.TestCase):
    def test_seconds_and_frames_give_exact_codes(self):
        # (message, frames at the rate)
        def table(rate):
            return [("1 0", rate), ("22 7041", 22 * rate + 7041), ("0.1 0", round(0.1 * rate)),
                    ("0.7 0", round(0.7 * rate)), ("-1 0", -rate), ("-0.5 0", -rate // 2),
                    ("2", 2 * rate), ("20000 16777215", 20000 * rate + 16777215),
                    ("0 -5", -5), ("1.5 3", rate * 3 // 2 + 3), ("0 0", 0),
                    ("3600 0", 3600 * rate)]
        for arg, pd_rate in ((None, 44100), (None, 48000), (96000, 44100)):
            rate = arg or pd_rate
            obj = "xq_ftc_seconds" + (" %d" % arg if arg else "")
            with self.subTest(obj, pd_rate=pd_rate):
                cases = table(rate)
                # the codes go through [xq_ftc_show], so that no digit is
                # lost to the console's six
                text = patch([m for m, _ in cases], obj, ["code"]).replace(
                    "print code", "xq_ftc_show").replace(
                    "#X connect 0 0 3 0;",
                    "#X connect 0 0 3 0;\n#X obj 20 140 print frames;\n#X connect 4 0 5 0;")
                result = run(text, pd_rate, "seconds.pd")
                self.assertEqual(result.errors(), [], result.console)
                self.assertEqual(result.printed("frames"),
                                 ["symbol %d" % f for _, f in cases])


if __name__ == "__main__":
    unittest.main()
