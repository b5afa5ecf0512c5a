"""Patches in Pd's real GUI under Xvfb.

A Pd with its GUI runs on a private Xvfb display with the plugin
tests/gui/xq_layout-plugin.tcl on its search path.  The plugin opens the
subpatches it is told to, optionally clicks message boxes or asks for the
help of every object box (right-click -> Help), then writes every canvas
item with its bounding box as Tk draws it, takes a screenshot of each
window and quits Pd.  layout_problems() reads that dump: boxes on top of
each other, text outside the window, cords through boxes.
"""

import ast
import contextlib
import itertools
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import xqpd

PLUGIN_DIR = xqpd.REPO / "tests" / "gui"


def missing_tools():
    return [t for t in ("Xvfb", "import") if shutil.which(t) is None] + \
        ([] if pathlib.Path("/usr/lib/puredata/tcl/pd-gui.tcl").exists() else ["puredata-gui"])


def takes_beside_patch(text):
    """A patch's text (or a click's) with its recordings sent to the folder
    takes beside the patch instead of /tmp, which other runs on the machine
    share: a relative name is the patch's folder's, and it keeps the boxes
    as short as a user's (a long path would wrap them)."""
    return (text.replace(" /tmp/", " takes/").replace("symbol /tmp", "symbol takes")
            .replace("list prepend /tmp", "list prepend takes"))


def gui_workdir(prefix):
    """A fresh folder for a GUI test, once the tools it needs are there."""
    missing = missing_tools()
    if missing:
        raise AssertionError("the GUI checks need %s: scripts/setup-debian.sh test installs them"
                             % ", ".join(missing))
    return pathlib.Path(tempfile.mkdtemp(prefix=prefix))


@contextlib.contextmanager
def xvfb():
    """A private X display; yields its DISPLAY value.  Xvfb picks a free
    display number itself and writes it once it accepts connections: runs
    that chose numbers of their own could meet on one display, and the
    first to finish took the other's server down with its own."""
    read_end, write_end = os.pipe()
    # a 1366x768 laptop's screen, which every shipped window must fit;
    # clients reach it on Linux's abstract socket: no socket file, and so
    # no /tmp/.X11-unix left behind
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1366x768x24",
                             "-nolisten", "tcp", "-nolisten", "unix"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start (exit status %s)" % proc.poll())
        yield ":" + number
    finally:
        proc.terminate()
        proc.wait()


def subpatch_names(patch_text):
    return sorted(set(re.findall(r"^#X restore -?\d+ -?\d+ pd (\S+?);", patch_text, re.M)))


class GuiRun:
    def __init__(self, console, windows, errors, shots):
        self.console = console
        self.windows = windows   # list of Window
        self.errors = errors     # problems the plugin itself met
        self.shots = shots

    def console_problems(self):
        bad = ("error", "couldn't create", "can't load", "couldn't find", "sorry", "connection failed",
               "no such object", "bad arguments", "invalid command")
        return [l for l in self.console.splitlines()
                if any(b in l for b in bad) and not l.startswith("verbose(")]


class Window:
    def __init__(self, name, title, width, height, left, top):
        self.name, self.title = name, title
        self.width, self.height = width, height
        self.left, self.top = left, top
        self.items = []
        self.shot = None

    def boxes(self):
        """Each object, message, atom, comment or GUI object: its kind,
        text and bounding box (the union of its items)."""
        groups = {}
        for kind, tags, bbox, coords, text in self.items:
            if not bbox or "cord" in tags:
                continue
            key, part = _owner(tags)
            if key is None:
                continue
            g = groups.setdefault(key, {"kind": None, "text": "", "bbox": None, "parts": set()})
            g["parts"].add(part)
            for t in ("obj", "msg", "atom"):
                if t in tags:
                    g["kind"] = t
            if kind == "text" and text:
                g["text"] = g["text"] or text
            x1, y1, x2, y2 = bbox
            b = g["bbox"]
            g["bbox"] = (x1, y1, x2, y2) if b is None else (min(b[0], x1), min(b[1], y1),
                                                             max(b[2], x2), max(b[3], y2))
        out = []
        for key, g in groups.items():
            kind = g["kind"]
            if kind is None:
                kind = ("comment" if g["parts"] == {"text"} else
                        "canvas" if "RECT" in g["parts"] else "gui")
            out.append((kind, g["text"], g["bbox"]))
        return out

    def atom_at(self, x, y):
        """The text an atom box shows whose top left corner is at X Y in
        the patch."""
        for kind, text, (x1, y1, x2, y2) in self.boxes():
            if kind == "atom" and abs(x1 - x) <= 3 and abs(y1 - y) <= 3:
                return text.strip()
        return None

    def cords(self):
        return [coords for kind, tags, bbox, coords, text in self.items if "cord" in tags]


def _owner(tags):
    """The object an item belongs to, from its Tk tags, and which part it is."""
    for t in tags:
        m = re.match(r"^(\.x[0-9a-f]+\.t[0-9a-f]+)(R|[io]\d+)?$", t)
        if m:
            return m.group(1), m.group(2) or "text"
        m = re.match(r"^(?:\.x[0-9a-f]+\.)?x?([0-9a-f]{6,})([A-Z]+\d*)$", t)
        if m:
            return m.group(1), m.group(2)
    return None, None


def parse_dump(text):
    windows, errors, shots = [], [], []
    current = None
    for line in text.splitlines():
        if not line.strip():
            continue
        words = _tcl_list(line)
        if words[0] == "window":
            current = Window(words[1], words[2], int(words[3]), int(words[4]),
                             float(words[5]), float(words[6]))
            windows.append(current)
        elif words[0] == "item":
            kind, tags, bbox, coords, txt = words[1:6]
            bbox = tuple(int(v) for v in _tcl_list(bbox)) if bbox else None
            coords = [float(v) for v in _tcl_list(coords)]
            current.items.append((kind, _tcl_list(tags), bbox, coords, txt))
        elif words[0] == "shot":
            for w in windows:
                if w.name == words[1]:
                    w.shot = words[2]
            shots.append(words[2])
        elif words[0] == "error":
            errors.append(words[1])
    return windows, errors, shots


def _tcl_list(s):
    """Splits a Tcl list as the plugin writes it ({...} groups, \\ escapes)."""
    out, i, n = [], 0, len(s)
    while i < n:
        while i < n and s[i] in " \t":
            i += 1
        if i >= n:
            break
        if s[i] == "{":
            depth, j = 1, i + 1
            while j < n and depth:
                if s[j] == "\\":
                    j += 2
                    continue
                depth += {"{": 1, "}": -1}.get(s[j], 0)
                j += 1
            out.append(s[i + 1:j - 1])
            i = j
        elif s[i] == '"':
            j = i + 1
            while j < n and s[j] != '"':
                j += 2 if s[j] == "\\" else 1
            out.append(_unescape(s[i + 1:j]))
            i = j + 1
        else:
            j = i
            while j < n and s[j] not in " \t":
                j += 2 if s[j] == "\\" else 1
            out.append(_unescape(s[i:j]))
            i = j
    return out


def _unescape(s):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), s)


def run_gui(patch, cwd, search_path=(), open_subpatches=None, clicks=(), help_of_every_box="",
            shots_dir=None, timeout=60, settle_ms=300, rate=48000, env=None):
    """Opens PATCH in Pd's GUI; returns a GuiRun.

    clicks: texts of message boxes in the main window to click in order
            ("TEXT#2" the second box with that text, "wait N" waits N ms);
    rate:   Pd's sample rate;
    env:    more environment variables for Pd (HOME for its standard paths);
    help_of_every_box: right-click -> Help on every object box of the main
            window whose text begins with this;
    shots_dir: the folder that keeps the screenshots (without one they go
            with the run's scratch folder)."""
    patch = pathlib.Path(patch)
    if open_subpatches is None:
        open_subpatches = subpatch_names(patch.read_text())
    work = pathlib.Path(tempfile.mkdtemp(prefix="xq-gui-"))
    shots = pathlib.Path(shots_dir) if shots_dir else work
    shots.mkdir(parents=True, exist_ok=True)
    dump = work / "layout.txt"
    more_env, env = env, dict(os.environ)
    env.update({"XQ_LAYOUT_DUMP": str(dump), "XQ_LAYOUT_SHOTS": str(shots),
                "XQ_LAYOUT_OPEN": " ".join(open_subpatches),
                "XQ_LAYOUT_CLICKS": "\n".join(clicks),
                "XQ_LAYOUT_HELP": help_of_every_box,
                "XQ_LAYOUT_SETTLE": str(settle_ms)})
    for k in ("LD_PRELOAD", "ASAN_OPTIONS"):
        env.pop(k, None)
    env.update(more_env or {})
    args = [xqpd.PD if os.path.isabs(xqpd.PD) else "/usr/bin/pd",
            "-nosound", "-nomidi", "-noprefs", "-stderr", "-nrt", "-r", str(rate),
            "-path", str(PLUGIN_DIR)]
    for p in search_path:
        args += ["-path", str(p)]
    args += ["-open", str(patch)]
    with xvfb() as display:
        env["DISPLAY"] = display
        try:
            proc = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
            console = proc.stdout.decode("utf-8", "replace")
        except subprocess.TimeoutExpired as e:
            console = (e.stdout or b"").decode("utf-8", "replace") + "\nerror: Pd's GUI did not quit"
    text = dump.read_text() if dump.exists() else "error {no layout dump written}\n"
    windows, errors, shotfiles = parse_dump(text)
    # the dump is read: screenshots outlive the run only in a shots_dir
    shutil.rmtree(work, ignore_errors=True)
    return GuiRun(console, windows, errors, shotfiles)


def _shrink(b, d):
    return (b[0] + d, b[1] + d, b[2] - d, b[3] - d)


def _overlap(a, b):
    return min(a[2], b[2]) > max(a[0], b[0]) and min(a[3], b[3]) > max(a[1], b[1])


def _inside(p, b, margin=0):
    return b[0] - margin <= p[0] <= b[2] + margin and b[1] - margin <= p[1] <= b[3] + margin


def _segment_hits(p, q, b):
    """Whether the segment p-q passes through the rectangle b (Liang-Barsky)."""
    t0, t1 = 0.0, 1.0
    dx, dy = q[0] - p[0], q[1] - p[1]
    for pk, qk in ((-dx, p[0] - b[0]), (dx, b[2] - p[0]), (-dy, p[1] - b[1]), (dy, b[3] - p[1])):
        if pk == 0:
            if qk < 0:
                return False
        else:
            t = qk / pk
            if pk < 0:
                t0 = max(t0, t)
            else:
                t1 = min(t1, t)
    return t0 < t1


def layout_problems(window):
    """What a user would see as untidy in one window."""
    problems = []
    boxes = [b for b in window.boxes()]
    solid = [b for b in boxes if b[0] != "canvas"]

    def name(b):
        return "%s [%s]" % (b[0], b[1][:50].replace("\n", " "))

    # Tk's bounding boxes reach a pixel beyond what is drawn: boxes whose
    # boxes meet are closer than 3 px, which reads as touching
    for a, b in itertools.combinations(solid, 2):
        if _overlap(a[2], b[2]):
            problems.append("%s overlaps %s" % (name(a), name(b)))
    view = (window.left, window.top, window.left + window.width, window.top + window.height)
    for b in boxes:
        x1, y1, x2, y2 = _shrink(b[2], 1)
        if x1 < view[0] or y1 < view[1] or x2 > view[2] or y2 > view[3]:
            problems.append("%s at %s lies outside the %dx%d window" % (name(b), b[2], window.width,
                                                                      window.height))
    for c in window.cords():
        points = list(zip(c[0::2], c[1::2]))
        for p, q in zip(points, points[1:]):
            for b in solid:
                if _inside(points[0], b[2], 3) or _inside(points[-1], b[2], 3):
                    continue
                if _segment_hits(p, q, _shrink(b[2], 2)):
                    problems.append("a cord from %s to %s runs through %s" % (points[0], points[-1],
                                                                             name(b)))
    return problems
