#!/usr/bin/env bash
# Builds quillon and runs every test: the native tests (GoogleTest, via ctest)
# and the Python suite on CPython 3.13 and on python3, each in a venv of its own.
# Needs cmake, a C++20 compiler and GoogleTest (Debian: libgtest-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

find_python313() {
  for candidate in python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 \
                   /usr/local/bin/python3.13 /usr/bin/python3.13; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      command -v "$candidate"; return
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    for candidate in "$root"/versions/3.13*/bin/python3.13; do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  fi
  echo "tests/run.sh: CPython 3.13 not found" >&2; exit 1
}

echo "== native tests"
cmake -S . -B build/native -G Ninja -DQUILLON_TESTS=ON -DQUILLON_EXTENSION=OFF -DQUILLON_WERROR=ON >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

pythons=("$(find_python313)")
python3_path=$(command -v python3)
if [ "$("$python3_path" -c 'import sys; print(sys.version_info[:2] != (3, 13))')" = True ]; then
  pythons+=("$python3_path")
fi
for python in "${pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "== Python $version ($python)"
  venv=build/venv-$version
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q ".[test]"
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests
done
