"""The demo behind scripts/demo.sh.

Runs demo/xq_demo.pd in a headless Pd in real time with the library from a
build folder, then reads the two files the patch recorded with sox (a
reader of its own, not the library's) and tells what happened:

  1. [xq_writesf~] records 4800 frames of a 480 Hz tone into tone.wav;
  2. [xq_ftc_anchor demo] is marked; on its clock [xq_readsf~] plays
     tone.wav from frame 10000, which lies 16 samples into a 64-frame
     block, looping it until frame 24400 (three passes), while a second
     [xq_writesf~] records the player's outlet from frame 4800 to 28800
     into take.wav, and beside it Pd's own [vline~], stepped to 1 by a
     [delay] of 10000 samples after the mark: where Pd counts frame 10000.

Usage: run_demo.py BUILD [--out DIR] [--rate HZ] [--json]
The exit status is 0 when everything landed where it was scheduled.
"""

import argparse
import array
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
PATCH = HERE / "xq_demo.pd"

RATE = 48000  # unless --rate says another: the patch counts frames, the same at any rate
BLOCK = 64
TONE_FRAMES = 4800
PLAY_START, PLAY_END = 10000, 24400
TAKE_START, TAKE_END = 4800, 28800
PASSES = (PLAY_END - PLAY_START) // TONE_FRAMES


def pd_command():
    if "XQ_PD" in os.environ:
        return shlex.split(os.environ["XQ_PD"])
    # Debian's puredata-core installs /usr/bin/puredata; pd is its alternative
    return [shutil.which("pd") or shutil.which("puredata") or "pd"]


def run_pd(build, outdir, rate):
    pd = pd_command()
    cmd = pd + ["-nogui", "-nosound", "-stderr", "-noprefs", "-nrt",
                "-r", str(rate), "-path", str(build), "-open", str(outdir / PATCH.name),
                # the patch quits Pd when it is done only when told so: opened
                # by hand it stays open
                "-send", "xq-demo-script 1"]
    proc = subprocess.run(cmd, cwd=outdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), cmd


def printed(console, tag):
    prefix = tag + ":"
    return [line[len(prefix):].strip() for line in console.splitlines() if line.startswith(prefix)]


def read_wave(path):
    """(each channel's frames as floats, a dict of the header's facts), read by sox."""
    if not path.exists():
        return [], {}

    def soxi(flag):
        return subprocess.run(["soxi", flag, str(path)], capture_output=True, text=True,
                              check=True).stdout.strip()
    info = {"frames": int(soxi("-s")), "channels": int(soxi("-c")), "rate": int(soxi("-r")),
            "encoding": soxi("-e"), "bits": int(soxi("-b"))}
    raw = subprocess.run(["sox", str(path), "-t", "raw", "-e", "floating-point", "-b", "32",
                          "-L", "-"], capture_output=True, check=True).stdout
    samples = array.array("f")
    samples.frombytes(raw)
    if sys.byteorder != "little":
        samples.byteswap()
    return [list(samples[c::info["channels"]]) for c in range(info["channels"])], info


def first_match(take, tone):
    """Index of the first frame of TAKE from which the whole TONE follows exactly."""
    n = len(tone)
    if n == 0:
        return None
    for i in range(len(take) - n + 1):
        if take[i] == tone[0] and take[i:i + n] == tone:
            return i
    return None


def analyse(rc, console, outdir):
    tone, tone_info = read_wave(outdir / "tone.wav")
    take, take_info = read_wave(outdir / "take.wav")
    tone = tone[0] if tone else None
    step = take[1] if len(take) > 1 else []
    take = take[0] if take else None
    pd_frame = next((TAKE_START + i for i, v in enumerate(step) if v != 0), None)
    report = {
        "returncode": rc,
        "errors": [l for l in console.splitlines() if l.startswith("error") or "couldn't create" in l],
        "tone_file": str(outdir / "tone.wav"),
        "take_file": str(outdir / "take.wav"),
        "tone": tone_info,
        "take": take_info,
        "outlets": {tag: printed(console, tag) for tag in
                    ("tone-start", "tone-frames", "player-frames", "player-end",
                     "take-start", "take-frames", "demo-timeout")},
        "scheduled_start": PLAY_START,
        "scheduled_end": PLAY_END,
        "take_start": TAKE_START,
    }
    landed = passes = None
    silent_before = silent_after = False
    if tone and take:
        i = first_match(take, tone)
        if i is not None:
            landed = TAKE_START + i
            passes = 0
            while take[i + passes * len(tone):i + (passes + 1) * len(tone)] == tone:
                passes += 1
            end = i + passes * len(tone)
            silent_before = all(v == 0.0 for v in take[:i])
            silent_after = all(v == 0.0 for v in take[end:])
    report.update(first_frame=landed, pd_frame=pd_frame, passes=passes,
                  silent_before=silent_before, silent_after=silent_after)
    out = report["outlets"]
    checks = [
        ("Pd ran without errors", rc == 0 and not report["errors"] and not out["demo-timeout"]),
        ("tone.wav holds %d frames" % TONE_FRAMES, tone_info.get("frames") == TONE_FRAMES),
        ("the tone recorder reported 1 0 %d frames" % TONE_FRAMES,
         out["tone-frames"] == ["1 0 %d" % TONE_FRAMES]),
        ("the player reported the file's length", out["player-frames"] == ["1 0 %d" % TONE_FRAMES]),
        ("the player banged at its end", out["player-end"] == ["bang"]),
        ("the take started on frame %d" % TAKE_START, out["take-start"] == ["1 0 %d" % TAKE_START]),
        ("take.wav holds %d frames" % (TAKE_END - TAKE_START),
         take_info.get("frames") == TAKE_END - TAKE_START
         and out["take-frames"] == ["1 0 %d" % (TAKE_END - TAKE_START)]),
        ("the first frame landed on frame %d" % PLAY_START, landed == PLAY_START),
        ("Pd's own [vline~] counts that sample as frame %d too" % PLAY_START,
         pd_frame == PLAY_START),
        ("%d whole passes, then silence" % PASSES,
         passes == PASSES and silent_before and silent_after),
    ]
    report["checks"] = [{"what": what, "ok": bool(ok)} for what, ok in checks]
    report["ok"] = all(ok for _, ok in checks)
    return report


def open_command(build, outdir):
    """How a user opens the demo patch by hand: its [declare -path ..] finds
    the library in the folder above it, which BUILD/demo has."""
    patch = outdir / PATCH.name
    if outdir.parent == build:
        return "pd %s" % shlex.quote(str(patch))
    return "pd -path %s %s" % (shlex.quote(str(build)), shlex.quote(str(patch)))


def describe(report, outdir, build, rate):
    out = report["outlets"]

    def said(tag):
        return ", ".join(out[tag]) if out[tag] else "nothing"
    lines = ["", "xq_soundfile demo: Pd at %d Hz in %d-frame blocks, headless, in real time" %
             (rate, BLOCK),
             "(the patch counts in frames, so it does the same at any rate; at %d Hz the "
             "tone's %d frames last %.3g s)" % (rate, TONE_FRAMES, TONE_FRAMES / rate), ""]
    lines += [
        "1. [xq_writesf~ 1] recorded a 480 Hz tone into tone.wav:",
        "     left outlet (time of its first frame): %s" % said("tone-start"),
        "     right outlet (frames written):         %s" % said("tone-frames"),
        "     the file: %s frames, %s bit %s, %s Hz" % (
            report["tone"].get("frames", "?"), report["tone"].get("bits", "?"),
            report["tone"].get("encoding", "?"), report["tone"].get("rate", "?")),
        "",
        "2. [xq_ftc_anchor demo] was marked. On its clock:",
        "     [xq_readsf~ 1]   start 1 0 %d, stop 1 0 %d: the %d-frame file loops %d times" % (
            PLAY_START, PLAY_END, TONE_FRAMES, PASSES),
        "     frame %d lies %d samples into the block of frames %d..%d" % (
            PLAY_START, PLAY_START % BLOCK, PLAY_START - PLAY_START % BLOCK,
            PLAY_START - PLAY_START % BLOCK + BLOCK - 1),
        "       frames outlet (file length): %s" % said("player-frames"),
        "       bang outlet (end reached):   %s" % said("player-end"),
        "     [xq_writesf~ 2]  recorded the player from start 1 0 %d to stop 1 0 %d" % (
            TAKE_START, TAKE_END),
        "       left outlet (first frame):   %s" % said("take-start"),
        "       right outlet (frames written): %s" % said("take-frames"),
        "     Pd's [vline~]    stepped to 1 by [delay 10000 1 samp] after the mark, "
        "into the take's second channel",
        "",
        "3. What take.wav holds (read with sox, frame k of the file is anchor frame %d + k):" %
        TAKE_START,
    ]
    if report["first_frame"] is not None:
        f = report["first_frame"]
        lines += [
            "     silence before, then the tone's first frame on anchor frame %d "
            "(scheduled: %d), sample %d of its block" % (f, PLAY_START, f % BLOCK),
            "     Pd's own [vline~], stepped by a [delay] of %d samples after the mark, "
            "steps on anchor frame %s%s" % (
                PLAY_START, report["pd_frame"],
                ": the same sample" if report["pd_frame"] == f else ""),
            "     (Pd's own [readsf~] starts on a block boundary: it would begin at frame %d)" % (
                PLAY_START - PLAY_START % BLOCK),
            "     %d passes of tone.wav back to back, every sample identical to the file, "
            "then silence from frame %d" % (report["passes"], f + report["passes"] * TONE_FRAMES),
        ]
    else:
        lines.append("     the tone was not found in the recording")
    if report["errors"]:
        lines += ["", "Pd said:"] + ["     " + e for e in report["errors"]]
    lines += ["", "Checks:"]
    lines += ["     [%s] %s" % ("ok" if c["ok"] else "FAILED", c["what"]) for c in report["checks"]]
    lines += [
        "",
        "Files:",
        "     %s" % report["tone_file"],
        "     %s" % report["take_file"],
        "     %s (this report)" % (outdir / "report.json"),
        "The patch: %s (open it in Pd: %s)" % (outdir / PATCH.name, open_command(build, outdir)),
        "",
        "The demo %s." % ("worked: every frame landed where it was scheduled"
                          if report["ok"] else "FAILED"),
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build",
                        help="build folder holding xq_soundfile.pd_linux")
    parser.add_argument("--out", help="folder for the patch and its files (default BUILD/demo)")
    parser.add_argument("--rate", type=int, default=RATE, help="Pd's sample rate (default %(default)s)")
    parser.add_argument("--json", action="store_true", help="print the report as JSON")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    outdir = pathlib.Path(args.out).resolve() if args.out else build / "demo"
    if outdir.exists():
        shutil.rmtree(outdir)
    outdir.mkdir(parents=True)
    shutil.copy(PATCH, outdir / PATCH.name)
    rc, console, cmd = run_pd(build, outdir, args.rate)
    (outdir / "pd-console.txt").write_text(" ".join(cmd) + "\n" + console)
    report = analyse(rc, console, outdir)
    (outdir / "report.json").write_text(json.dumps(report, indent=2) + "\n")
    print(json.dumps(report, indent=2) if args.json else describe(report, outdir, build, args.rate))
    return 0 if report["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
