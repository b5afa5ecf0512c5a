"""xq_ftc_anchor and the cycles object against anchors, on a timeline in the
real Pd: one run of anchor_timeline.pd plays every case at 48 kHz."""
import unittest

import xqpd

CYC_NO_NAME = "error: xqftcCycles: must provide time anchor name parameter to constructor"
PLAYER_NO_G = "error: xq_readsf~: g: no such time anchor"

# (name, steps "[WAIT ms] RECEIVER MESSAGE", console lines), in this order.
# 31.25 ms is exactly 1500 frames at 48 kHz.
CASES = [
    ("first-bang-fixes-the-start",
     ["a bang", "a bang", "1000 a bang"],
     ["a: 1 0 0", "a: 1 0 0", "a: 1 0 48000"]),
    # 48240: one second and the gap of 5 ms that every case begins with
    ("read-across-mark",
     ["a bang", "a mark", "a bang", "500 a bang", "a mark", "10 a bang"],
     ["a: 1 0 48240", "a: 1 0 0", "a: 1 0 24000", "a: 1 0 480"]),
    # A player's "time" and its DSP build look the anchor up and take it,
    # but neither starts it: the first bang still reads 0.
    ("lookup-leaves-an-anchor-unstarted",
     ["rs time f", "pd dsp 1", "20 f bang", "pd dsp 0"],
     ["f: 1 0 0"]),
    ("fractional-time-counted-up",
     ["frac bang"],
     ["f: 1 0 64"]),
    ("cycles-on-the-anchor-clock",
     ["a mark", "31.25 cyca bang", "cyca loop_length 1 0 1000", "cyca bang", "cyca 2",
      "cyca list 3", "cyca get_start", "cyca -1", "cyca 1 1 0 10", "cycar 1 0 1500",
      "cyca bang", "cyca loop_length 1 0 0"],
     ["cyca: 1 0 1500", "cyca: 1 0 2000", "cyca: 1 0 4000", "cyca: 1 0 5000",
      "cyca: 1 0 2000", "cyca: 1 0 1000", "cyca: 1 0 2000", "cyca: 1 0 1500"]),
    ("name-and-floats-keep-loop-length-zero",
     ["a mark", "31.25 cyca2 bang", "cyca2 count 1 0 5"],
     ["cyca2: 1 0 1500",
      "error: xqftcCycles count: duration must be >= 0 frames and loop length > 0 frames."]),
    ("negative-loop-length-refused",
     ["cyca loop_length -1 0 10", "cyca bang", "cyca loop_length 1 0 0"],
     ["error: xqftcCycles: Error getting start time: 1"]),
    ("first-request-starts-an-unmarked-anchor",
     ["cyce bang", "20 e bang", "e mark", "cyce bang"],
     ["cyce: 1 0 0", "e: 1 0 960", "cyce: 1 0 0"]),
    ("anchor-found-by-the-empty-name",
     ["cycnone bang", "pd-dyn obj 10 10 xq_ftc_anchor", "cycnone bang",
      "31.25 cycnone bang", "cycnone 1", "cycnone count 1 0 2500", "pd-dyn clear",
      "cycnone bang"],
     [CYC_NO_NAME, "cycnone: 1 0 0", "cycnone: 1 0 2000", "cycnone: 1 0 3000",
      "cycnone: 2.5", CYC_NO_NAME]),
    ("anchor-created-after-and-freed",
     ["cycd bang", "pd-dyn obj 10 10 xq_ftc_anchor d", "d mark", "10 cycd bang",
      "pd-dyn clear", "cycd bang"],
     ["error: xqftcCycles: d: no such time anchor", "cycd: 1 0 480",
      "error: xqftcCycles: d: no such time anchor"]),
    # The player [r rs] looks its anchor g up on every DSP build and says so
    # when it is missing: creating any anchor rebuilds; freeing h, which no
    # player took, does not; freeing g, which the player took, rebuilds once.
    ("dsp-rebuilds-on-creation-and-on-freeing-a-taken-anchor",
     ["rs time g", "pd dsp 1", "pd-dyn obj 10 10 xq_ftc_anchor h", "pd-dyn clear",
      "pd-dyn obj 10 10 xq_ftc_anchor g", "pd-dyn clear", "pd dsp 0"],
     [PLAYER_NO_G] * 4),
]


Anchor = xqpd.case_table_test("anchor_timeline.pd", CASES, files=["ftc_print.pd"])


if __name__ == "__main__":
    unittest.main()
