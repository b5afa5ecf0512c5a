#!/usr/bin/env bash
# The sources package as a user downloads it: made by the package target,
# unzipped into a scratch folder with no git checkout around it, and built
# and tested there: the unit tests, the library's loading, the demo (also
# scripts/demo.sh from a clean copy of the package's files) and the
# package's own install and archives.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -e build/CMakeCache.txt ] || scripts/build.sh build -DXQ_BUILD_TESTS=ON
cmake --build build --target package >/dev/null
dek=$(compgen -G 'build/xq_soundfile\[v*\](Sources).dek' | head -1)
[ -n "$dek" ] || { echo "sources-package: the package target made no sources package" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$OLDPWD/$dek")
cd "$work/xq_soundfile"
[ ! -e .git ] || { echo "sources-package: the package holds a .git" >&2; exit 1; }
scripts/build.sh build -DXQ_BUILD_TESTS=ON
cd build
ctest -j"$(nproc)" --output-on-failure -E '^pd\.'
ctest -j"$(nproc)" --output-on-failure --repeat until-pass:2 -R '^pd\.test_(library|demo|package)$'
echo "sources-package: $(basename "$dek") builds and passes its tests unpacked"
