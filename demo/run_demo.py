"""Placeholder demo: loads the library headless."""
import subprocess, sys
build = sys.argv[1] if len(sys.argv) > 1 else "build"
subprocess.run(["pd", "-nogui", "-nosound", "-stderr", "-noprefs", "-batch", "-path", build,
                "-lib", "xq_soundfile", "-open", "tests/patches/quit_after_load.pd"], check=True)
print("xq_soundfile loaded")
