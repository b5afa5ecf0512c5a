"""The installed Pd package: the install target lays out a folder from which
Pd loads the library, and every help, meta and example patch in it opens
without an error."""
import concurrent.futures
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import xqpd

REPO = xqpd.REPO
BUILD = xqpd.BUILD


def cache_value(build, name):
    text = (pathlib.Path(build) / "CMakeCache.txt").read_text()
    m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), text, re.M)
    return m.group(1) if m else None


def install(prefix, build=BUILD):
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                   check=True, stdout=subprocess.DEVNULL)
    return pathlib.Path(prefix) / "xq_soundfile"


def run_pd(*args, env=None, cwd=None, timeout=60, sanitized=True):
    """A headless Pd in real time with nothing but ARGS: no build folder on
    its path, so the library comes from where the arguments say."""
    cmd = shlex.split(xqpd.PD) + ["-nogui", "-nosound", "-stderr", "-noprefs", "-nrt",
                                  "-r", "48000"] + [str(a) for a in args]
    run_env = dict(os.environ)
    if sanitized:
        run_env.update(xqpd._sanitizer_env())
    run_env.update(env or {})
    proc = subprocess.run(cmd, env=run_env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def brief(console):
    """The console without Pd's search trace, for failure messages."""
    return "\n".join(l for l in console.splitlines() if not re.match(r"verbose\(\d\): tried .* and failed", l))


def problems(console):
    return [l for l in console.splitlines()
            if l.startswith("error") or "couldn't create" in l or "can't load" in l
            or "connection failed" in l]


CLASSES = {"xq_readsf~", "xq_writesf~", "xq_ftc_anchor", "xq_ftc_add", "xq_ftc_mult",
           "xq_ftc_compare", "xq_ftc_cycles"}
ABSTRACTIONS = {"xq_ftc_seconds", "xq_ftc_show", "xq_output~"}
EXAMPLES = ["00-first-patch.pd", "01-two-players-one-anchor.pd", "02-loop-keeps-phase.pd",
            "03-late-join-in-phase.pd", "04-level-start.pd", "05-preroll.pd",
            "06-punch-in-on-an-anchor.pd", "07-rotating-takes.pd"]


def source_patches():
    """Every file the package ships from help/, abstractions/ and
    examples/, by its place in the package folder."""
    names = set()
    for f in (REPO / "help").glob("*"):
        if f.suffix in (".pd", ".wav", ".txt"):
            names.add(f.name)
    for f in (REPO / "abstractions").glob("*.pd"):
        names.add(f.name)
    for f in (REPO / "examples").glob("*"):
        if f.suffix in (".pd", ".wav"):
            names.add("examples/" + f.name)
    return names


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = pathlib.Path(tempfile.mkdtemp(prefix="xq-pkg-"))
        cls.folder = install(cls.prefix)
        cls.extension = cache_value(BUILD, "XQ_PD_EXTENSION")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_folder_holds_the_library_patches_readme_and_license(self):
        self.assertIn(self.extension, ("l_amd64", "l_arm", "l_arm64", "l_i386", "pd_linux"))
        shipped = {str(p.relative_to(self.folder)) for p in self.folder.rglob("*") if p.is_file()}
        expected = source_patches() | {"xq_soundfile." + self.extension, "README.md", "LICENSE",
                                       "xq_soundfile-meta.pd"}
        self.assertEqual(shipped, expected)
        for name in CLASSES | ABSTRACTIONS | {"xq_soundfile"}:
            self.assertIn(name + "-help.pd", shipped)
        for name in ABSTRACTIONS:
            self.assertIn(name + ".pd", shipped)
        self.assertEqual(sorted(s[len("examples/"):] for s in shipped
                                if s.startswith("examples/") and s.endswith(".pd")), EXAMPLES)
        for sound in ("examples/beat.wav", "examples/loop.wav"):
            self.assertIn(sound, shipped)

    def test_installed_binary_is_stripped(self):
        binary = self.folder / ("xq_soundfile." + self.extension)
        sections = subprocess.run(["readelf", "-S", "-W", str(binary)], capture_output=True,
                                  text=True, check=True).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)
        # the build folder's binary keeps what a debugger needs
        built = subprocess.run(["readelf", "-S", "-W", str(BUILD / "xq_soundfile.pd_linux")],
                               capture_output=True, text=True, check=True).stdout
        if cache_value(BUILD, "CMAKE_BUILD_TYPE") in ("Debug", "RelWithDebInfo"):
            self.assertIn(".debug_info", built)

    def test_meta_patch_names_the_project_version(self):
        meta = (self.folder / "xq_soundfile-meta.pd").read_text()
        version = cache_value(BUILD, "CMAKE_PROJECT_VERSION")
        self.assertRegex(meta, r"#X text \d+ \d+ VERSION %s;" % re.escape(version))
        for field in ("NAME xq_soundfile;", "LICENSE BSD-3-Clause;", "DESCRIPTION "):
            self.assertIn(field, meta)

    def test_pd_loads_the_library_from_the_prefix(self):
        quit_patch = xqpd.PATCHES / "quit_after_load.pd"
        declare_patch = xqpd.PATCHES / "pkg_declare.pd"
        cases = {
            "-lib": ["-path", self.prefix, "-lib", "xq_soundfile/xq_soundfile", "-open", quit_patch],
            "declare": ["-path", self.prefix, "-verbose", "-open", declare_patch],
        }
        for name, args in cases.items():
            with self.subTest(name):
                rc, console = run_pd(*args)
                self.assertEqual(rc, 0, brief(console))
                self.assertEqual(problems(console), [], brief(console))
                self.assertIn("loaded: bang", brief(console))
        # the declare took the installed binary, not one from elsewhere
        self.assertIn("tried %s and succeeded" % (self.folder / ("xq_soundfile." + self.extension)),
                      brief(console))

    def test_every_help_meta_and_example_patch_opens(self):
        patches = sorted(self.folder.rglob("*.pd"))
        self.assertIn(self.folder / "xq_soundfile-meta.pd", patches)
        quit_patch = xqpd.PATCHES / "pkg_quit.pd"

        def open_one(patch):
            return run_pd("-path", self.prefix, "-open", quit_patch, "-open", patch,
                          cwd=patch.parent)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            results = list(pool.map(open_one, patches))
        for patch, (rc, console) in zip(patches, results):
            with self.subTest(str(patch.relative_to(self.folder))):
                self.assertEqual(rc, 0, brief(console))
                self.assertEqual(problems(console), [], brief(console))


    def test_readme_names_the_examples_the_package_ships(self):
        """The README's first patch and its table of examples are the
        package's own examples, each one of them."""
        text = (self.folder / "README.md").read_text()
        shipped = {p.name for p in (self.folder / "examples").glob("*.pd")}
        self.assertIn("00-first-patch.pd", shipped)
        named = set(re.findall(r"`(?:examples/)?(\d\d-[\w-]+\.pd)`", text))
        self.assertEqual(named, shipped)
        self.assertIn("examples/00-first-patch.pd", text)
        for sound in re.findall(r"`examples/(\w+\.wav)`", text):
            self.assertTrue((self.folder / "examples" / sound).exists(), sound)


class ExamplesAtWork(unittest.TestCase):
    """The examples do what their comments say, driven as a user would click
    them (a driver patch sends to the receivers next to their buttons)."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = pathlib.Path(tempfile.mkdtemp(prefix="xq-examples-"))
        cls.examples = install(cls.prefix) / "examples"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_examples_record_nowhere_in_the_package(self):
        for patch in self.examples.glob("*.pd"):
            for name in re.findall(r"open [^;]*?(\S+\.wav)", patch.read_text()):
                with self.subTest(patch.name, file=name):
                    self.assertTrue(name.startswith("\\$1/") or name in ("beat.wav", "loop.wav"),
                                    name)

    def run_example(self, name, *args):
        rc, console = run_pd("-path", self.prefix, "-open", self.examples / name, *args,
                             cwd=self.examples)
        self.assertEqual(rc, 0, brief(console))
        self.assertEqual(problems(console), [], brief(console))
        return console

    def printed(self, console, tag):
        return [l[len(tag) + 2:] for l in console.splitlines() if l.startswith(tag + ": ")]

    def test_players_start_loop_and_join_without_errors(self):
        quit_patch = xqpd.PATCHES / "pkg_quit.pd"
        # (what their texts promise at a person's pace is
        # test_at_a_persons_pace's)
        cases = [
            ("00-first-patch.pd", ["first-play bang"], {}),
            ("01-two-players-one-anchor.pd", ["two-play bang"], {}),
            ("02-loop-keeps-phase.pd", ["loop-play bang", "loop-length looplength 1 0 6000"], {}),
            ("03-late-join-in-phase.pd", ["join-play bang", "join-join bang"], {}),
        ]
        for name, sends, expected in cases:
            with self.subTest(name):
                args = ["-open", quit_patch, "-send", "pd dsp 1"]
                for msg in sends:
                    args += ["-send", msg]
                console = self.run_example(name, *args)
                for tag, values in expected.items():
                    self.assertEqual(self.printed(console, tag), values, brief(console))

    def drive(self, name, driver, folder_message):
        """EXAMPLE driven by the fixture DRIVER, its recordings sent to a
        folder of the test's own (the examples record into /tmp unless told
        another folder) with FOLDER_MESSAGE % folder; the console and the
        folder."""
        out = pathlib.Path(tempfile.mkdtemp(prefix="xq-take-"))
        self.addCleanup(shutil.rmtree, out, True)
        console = self.run_example(name, "-open", xqpd.PATCHES / driver,
                                   "-send", folder_message % out)
        return console, out

    def test_level_start(self):
        import soundfile
        console, out = self.drive("04-level-start.pd", "pkg_drive_level.pd", "level-folder symbol %s")
        self.assertEqual(self.printed(console, "level-frames"), ["symbol 48000"], brief(console))
        level, _ = soundfile.read(str(out / "xq-level.wav"), dtype="float32")
        # the take begins on a sample at the level and lasts one second
        self.assertGreaterEqual(abs(level[0]), 0.25)
        self.assertEqual(len(level), 48000)

    def test_preroll(self):
        import soundfile
        console, out = self.drive("05-preroll.pd", "pkg_drive_preroll.pd", "pre-folder symbol %s")
        start = int(self.printed(console, "preroll-start")[0].split()[1])
        frames = int(self.printed(console, "preroll-frames")[0].split()[1])
        # armed at 2000 ms of [pre], kept at 3000 ms: the take reaches back
        # to the arm and ends one second after keep
        self.assertEqual(start, 96000, brief(console))
        self.assertEqual(frames, 144000 + 48000 - 96000)
        self.assertEqual(soundfile.info(str(out / "xq-preroll.wav")).frames, frames)

    def test_punch_in_lands_on_the_next_cycle(self):
        import soundfile
        console, out = self.drive("06-punch-in-on-an-anchor.pd", "pkg_drive_punch.pd",
                                  "punch-folder list %s")
        self.assertEqual(self.printed(console, "punched-in-at"), ["symbol 24000"], brief(console))
        self.assertEqual(self.printed(console, "frames-written"), ["symbol 48000"], brief(console))
        info = soundfile.info(str(out / "xq-punch.wav"))
        self.assertEqual((info.frames, info.subtype), (48000, "FLOAT"))


@unittest.skipIf(xqpd.SANITIZE, "the default prefix is the same for every build")
@unittest.skipIf(cache_value(BUILD, "CMAKE_TOOLCHAIN_FILE"), "a cross build: the host's Pd builds natively")
class DefaultPrefixAndArchive(unittest.TestCase):
    """A fresh configure with no prefix installs into ~/.local/lib/pd/extra,
    where Pd finds [declare -lib xq_soundfile] with no -path; the archive
    target's .dek unpacks into the same working folder."""

    def test_default_prefix_and_dek_archive(self):
        home = pathlib.Path(tempfile.mkdtemp(prefix="xq-home-"))
        try:
            build = home / "build"
            env = dict(os.environ, HOME=str(home))
            subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-DXQ_BUILD_TESTS=OFF"],
                           env=env, check=True, stdout=subprocess.DEVNULL)
            self.assertEqual(cache_value(build, "CMAKE_INSTALL_PREFIX"),
                             str(home / ".local/lib/pd/extra"))
            subprocess.run(["cmake", "--build", str(build), "-j4",
                            "--target", "package"], env=env, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--install", str(build)], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            declare_patch = xqpd.PATCHES / "pkg_declare.pd"
            rc, console = run_pd("-verbose", "-open", declare_patch, env={"HOME": str(home)},
                                 sanitized=False)
            self.assertEqual(rc, 0, brief(console))
            self.assertEqual(problems(console), [], brief(console))
            self.assertIn("loaded: bang", brief(console))
            ext = cache_value(build, "XQ_PD_EXTENSION")
            self.assertIn("tried %s/.local/lib/pd/extra/xq_soundfile/xq_soundfile.%s and succeeded"
                          % (home, ext), console)

            version = cache_value(build, "CMAKE_PROJECT_VERSION")
            dek = build / ("xq_soundfile[v%s](Linux-amd64-32).dek" % version)
            tgz = build / ("xq_soundfile-%s-Linux-amd64.tar.gz" % version)
            self.assertTrue(tgz.exists())
            with zipfile.ZipFile(dek) as z:
                names = set(z.namelist())
                self.assertIn("xq_soundfile/xq_soundfile." + ext, names)
                self.assertIn("xq_soundfile/xq_soundfile-meta.pd", names)
                unpacked = home / "unpacked"
                z.extractall(unpacked)
            rc, console = run_pd("-path", unpacked, "-verbose", "-open", declare_patch,
                                 sanitized=False)
            self.assertEqual(problems(console), [], brief(console))
            self.assertIn("loaded: bang", brief(console))
            self.assertIn("tried %s/xq_soundfile/xq_soundfile.%s and succeeded" % (unpacked, ext),
                          console)
            self.check_package_manager_files(build, dek, version)
        finally:
            shutil.rmtree(home, ignore_errors=True)


    def check_package_manager_files(self, build, dek, version):
        """Beside each .dek: its SHA-256 (what the package manager checks
        after a download) and its objects list, every class with the
        description of its help patch; and a sources package."""
        import hashlib
        sources = build / ("xq_soundfile[v%s](Sources).dek" % version)
        classes = CLASSES | ABSTRACTIONS
        for archive in (dek, sources):
            with self.subTest(archive.name):
                digest = hashlib.sha256(archive.read_bytes()).hexdigest()
                self.assertEqual(pathlib.Path(str(archive) + ".sha256").read_text().strip(), digest)
                lines = pathlib.Path(str(archive) + ".txt").read_text().splitlines()
                listed = dict(l.split("\t", 1) for l in lines)
                self.assertEqual(set(listed), classes)
                for name, description in listed.items():
                    self.assertGreater(len(description), 20, name)
                    self.assertNotIn("\\", description)
        with zipfile.ZipFile(sources) as z:
            names = set(z.namelist())
        for f in ("CMakeLists.txt", "src/xq_soundfile.h", "help/xq_readsf~-help.pd",
                  "cmake/package.cmake", "README.md", "LICENSE"):
            self.assertIn("xq_soundfile/" + f, names)
        self.assertFalse([n for n in names if n.startswith("xq_soundfile/build") or n.endswith(".pd_linux")])


if __name__ == "__main__":
    unittest.main()
