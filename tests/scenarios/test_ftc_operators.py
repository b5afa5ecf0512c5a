"""xq_ftc_add, xq_ftc_mult, xq_ftc_compare and xq_ftc_cycles (without an
anchor) in the real Pd: one run of ftc_operators.pd plays every case."""
import subprocess
import unittest

import xqpd

ADD_TEXT = "error: xqftcAdd: A frame time code must be three floats... 1|-1, epoch, frames."
MULT_TEXT = "error: xqftcMult: A frame time code must be three floats... 1|-1, epoch, frames."
CMP_LIST_TEXT = "error: xqFTCCompare: A frame time code must be three floats... 1|-1, epoch, frames."
CMP_RIGHT_TEXT = "error: xqftcCompare: A frame time code must be three floats... 1|-1, epoch, frames."
CYC_TEXT = "error: xqftcCycles: A frame time code must be three floats... 1|-1, epoch, frames."
CYC_LENGTH_TEXT = "error: xqftcCycles looplength: A frame time code must be three floats... 1|-1, epoch, frames."
CYC_OFFSET_TEXT = "error: xqftcCycles offset: A frame time code must be three floats... 1|-1, epoch, frames."
CYC_COUNT_TEXT = "error: xqftcCycles count: duration must be >= 0 frames and loop length > 0 frames."
CYC_NO_NAME = "error: xqftcCycles: must provide time anchor name parameter to constructor"

# (name, steps, console lines); the cases run in this order in one Pd.
CASES = [
    ("bang-before-any-list",
     ["add0 bang", "mult0 bang", "cmp0 bang"],
     ["add0: 1 0 0", "mult0: 1 0 0", "cmp0: 0"]),
    # add
    ("add-canonical-form",
     ["add0 1 0 16777216", "add0 -1 0 0", "add0 1 0.9 2.7", "add0 2 0 5",
      "add0 0.5 0 100", "add0 1 1 -5", "add0 1 128 0", "add0 -1 -128 0"],
     ["add0: 1 1 0", "add0: 1 0 0", "add0: 1 0 2", "add0: 1 0 10",
      "add0: 1 0 0", "add0: 1 0 16777211", "add0: -1 -128 0", "add0: -1 -128 0"]),
    ("add-malformed-keeps-result",
     ["add0 1 0 16777216", "add0 1 0", "add0 1 0 5 7", "add0 list x 0 5",
      "add0 1 x 5", "add0 bang"],
     ["add0: 1 1 0", ADD_TEXT, ADD_TEXT, ADD_TEXT, ADD_TEXT, "add0: 1 1 0"]),
    ("add-creation-operand",
     ["add1 1 0 1000", "add1 -1 0 50000", "add1 1 127 16777215"],
     ["add1: 1 0 49000", "add1: -1 0 2000", "add1: -1 127 16729217"]),
    ("add-right-inlet",
     ["add0r 1 0 10", "add0 1 0 5", "add0r 1 0", "add0 1 0 5"],
     ["add0: 1 0 15", ADD_TEXT, "add0: 1 0 15"]),
    ("add-time2",
     ["add0 time2 1 0 5", "add0 -1 0 7", "add0 time2 1 0", "add0 time2 1 0 5 6",
      "add0 1 0 16777215", "add0 time2 1 0 1", "add0 1 0 16777215"],
     ["add0: -1 0 2", ADD_TEXT, ADD_TEXT, "add0: 1 1 4", "add0: 1 1 0"]),
    ("add-malformed-creation-ignored",
     ["add2 1 0 5", "add3 1 0 5"],
     ["add2: 1 0 5", "add3: 1 0 5"]),
    # mult
    ("mult-default-factor-one",
     ["mult0 1 0 5", "mult0 -1 1 5", "mult0 2 0 16777216"],
     ["mult0: 1 0 5", "mult0: -1 1 5", "mult0: 1 2 0"]),
    ("mult-half-floors",
     ["mult1 -1 0 5", "mult1 1 0 5", "mult1 1 0 1"],
     ["mult1: -1 0 3", "mult1: 1 0 2", "mult1: 1 0 0"]),
    ("mult-right-inlet-and-limits",
     ["mult0r 2", "mult0 1 0 5", "mult0r 0", "mult0 -1 0 7", "mult0r 4",
      "mult0 1 127 0", "mult0 -1 127 0", "mult0r -1", "mult0 -1 -128 0"],
     ["mult0: 1 0 10", "mult0: 1 0 0", "mult0: 1 127 16777215", "mult0: -1 -128 0",
      "mult0: 1 127 16777215"]),
    ("mult-malformed-keeps-result",
     ["mult0r 1", "mult0 1 0 9", "mult0 1 0", "mult0 list x 0 5", "mult0 bang"],
     ["mult0: 1 0 9", MULT_TEXT, MULT_TEXT, "mult0: 1 0 9"]),
    ("mult-symbol-factor-is-zero",
     ["mult2 1 0 5"],
     ["mult2: 1 0 0"]),
    # compare
    ("compare-with-zero",
     ["cmp0 -1 0 1", "cmp0 1 0 0", "cmp0 1 0 1", "cmp0 -1 0 0", "cmp0 bang"],
     ["cmp0: -1", "cmp0: 0", "cmp0: 1", "cmp0: 0", "cmp0: 0"]),
    ("compare-forms-of-one-value",
     ["cmp1 1 1 0", "cmp1 1 0 16777215", "cmp1 2 0 8388608"],
     ["cmp1: 0", "cmp1: -1", "cmp1: 0"]),
    ("compare-right-operand",
     ["cmp0r -1 0 7", "cmp0 1 0 5", "cmp0 right 1 0 10", "cmp0 1 0 5",
      "cmp0 right 1 0", "cmp0r 1 0", "cmp0 1 0 5"],
     ["cmp0: 1", "cmp0: -1", CMP_RIGHT_TEXT, CMP_RIGHT_TEXT, "cmp0: -1"]),
    ("compare-malformed-keeps-result",
     ["cmp0 1 0 11", "cmp0 1 0", "cmp0 list x 0 5", "cmp0 bang"],
     ["cmp0: 1", CMP_LIST_TEXT, CMP_LIST_TEXT, "cmp0: 1"]),
    ("compare-malformed-creation-ignored",
     ["cmp2 1 0 0"],
     ["cmp2: 0"]),
    # cycles, given clock times
    ("cycles-start-at-clock-time",
     ["cyc0 1 1 0 1500", "cyc0 0 1 0 1500", "cyc0 0 1 0 2000", "cyc0 2 1 0 1500",
      "cyc0 0 -1 0 500", "cyc0 0 1 127 16777215"],
     ["cyc0: 1 0 3000", "cyc0: 1 0 2000", "cyc0: 1 0 2000", "cyc0: 1 0 4000",
      "cyc0: 1 0 1000", "cyc0: -1 127 16776864"]),
    ("cycles-malformed-lists",
     ["cyc0 1 0 1000", "cyc0 list", "cyc0 1 0 5 7 8", "cyc0 1 x 0 5"],
     [CYC_TEXT, CYC_TEXT, CYC_TEXT, CYC_TEXT]),
    ("cycles-offset",
     ["cyc0 offset 1 0 100", "cyc0 0 1 0 1099", "cyc0 0 1 0 1101", "cyc0 0 1 0 50",
      "cyc0 0 1 0 1100", "cyc0 1 1 0 1100", "cyc0 offset 1 0", "cyc0 0 1 0 1100",
      "cyc0 offset 1 0 0"],
     ["cyc0: 1 0 1100", "cyc0: 1 0 2100", "cyc0: 1 0 1100", "cyc0: 1 0 1100",
      "cyc0: 1 0 2100", CYC_OFFSET_TEXT, "cyc0: 1 0 1100"]),
    ("cycles-count",
     ["cyc0 count 1 0 2500", "cyc0 count 1 0 0", "cyc0 count -1 0 5", "cyc0 count 1 0",
      "cyc1 count 1 0 5"],
     ["cyc0: 2.5", "cyc0: 0", CYC_COUNT_TEXT, CYC_TEXT, CYC_COUNT_TEXT]),
    ("cycles-loop-length",
     ["cyc0r 1 0 500", "cyc0 0 1 0 600", "cyc0 loop_length 1 0", "cyc0r 1 0",
      "cyc0 0 1 0 600", "cyc0 loop_length 1 0 0", "cyc0 2 1 0 600", "cyc0 count 1 0 5"],
     ["cyc0: 1 0 1000", CYC_LENGTH_TEXT, CYC_LENGTH_TEXT, "cyc0: 1 0 1000",
      "cyc0: 1 0 600", CYC_COUNT_TEXT]),
    ("cycles-no-looping-with-offset",
     ["cyc0 offset 1 0 100", "cyc0 0 1 0 1500", "cyc0 offset 1 0 0"],
     ["cyc0: 1 0 1500"]),
    ("cycles-negative-loop-length",
     ["cyc0 loop_length -1 0 10", "cyc0 0 1 0 5", "cyc0 count 1 0 5",
      "cyc0 loop_length 1 0 1000"],
     ["error: xqftcCycles: Error getting start time: 1", CYC_COUNT_TEXT]),
    ("cycles-without-anchor",
     ["cyc0 bang", "cyc0 3", "cyc0 list 3", "cyc0 get_start", "cyc1 bang", "cyc2 bang",
      "cyc2 2"],
     [CYC_NO_NAME] * 4 + ["error: xqftcCycles: a: no such time anchor"]
     + ["error: xqftcCycles: b: no such time anchor"] * 2),
]


Operators = xqpd.case_table_test("ftc_operators.pd", CASES, files=["ftc_print.pd"])

EXPORTED = """xq_frame_time_code_init xq_frame_time_code_from_frames
    xq_frames_from_time_code xq_frame_time_code_add xq_frame_time_code_multiply_scalar
    xq_frame_time_code_compare xq_frame_time_code_from_atoms xq_frame_time_code_out
    xq_frame_time_code_out_prepend_symbol xq_loop_position_from_clock_time
    xq_loop_start_from_clock_time xq_loops_containing_duration xq_time_anchor_find
    xq_time_anchor_get_starttime xq_time_anchor_get_time_since_start
    xq_time_anchor_usedindsp xq_time_anchor_setup xq_ftc_add_setup xq_ftc_mult_setup
    xq_ftc_cycles_setup xq_ftc_compare_setup""".split()
INTERNAL = """xq_frames_since_from_samples xq_frame_count_from_frames_since
    xq_time_anchor_new xq_time_anchor_bang xq_ftc_add_list xq_f5c_mult_bang
    xq_ftc_cycles_list""".split()


class Interface(unittest.TestCase):
    def test_frame_time_code_and_anchor_functions_exported_helpers_hidden(self):
        out = subprocess.run(["nm", "-D", "--defined-only",
                              str(xqpd.BUILD / "xq_soundfile.pd_linux")],
                             capture_output=True, text=True, check=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.strip()}
        for name in EXPORTED:
            self.assertIn(name, names)
        for name in INTERNAL:
            self.assertNotIn(name, names)


if __name__ == "__main__":
    unittest.main()
