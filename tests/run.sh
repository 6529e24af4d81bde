#!/usr/bin/env bash
# Builds quillon and runs every test: the native tests (GoogleTest, via ctest)
# and the Python suite on CPython 3.13 and on python3, each in a venv of its own.
# Needs cmake (3.20+), ninja, a C++20 compiler and GoogleTest; installs
# GoogleTest from Debian's packages when it is missing and this runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}  # parallel build and test jobs
test_workers=$(( jobs < 4 ? jobs : 4 ))  # pytest processes (pytest-xdist)

fail() { echo "tests/run.sh: $*" >&2; exit 1; }

is_python313() {
  "$1" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null
}

# CPython 3.13: on PATH, under pyenv (its root or the usual one), or in the
# system's usual places.
find_python313() {
  local candidates=() candidate
  command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/3.13*/bin/python3.13)
  fi
  candidates+=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13
               /usr/local/bin/python3.13 /usr/bin/python3.13 /opt/python*/bin/python3.13)
  for candidate in "${candidates[@]}"; do
    if [ -x "$candidate" ] && is_python313 "$candidate"; then
      echo "$candidate"; return
    fi
  done
  fail "CPython 3.13 not found (looked on PATH, under pyenv, /usr/local/bin, /usr/bin);" \
       "install it (Debian 13: apt-get install python3.13 python3.13-venv) or put python3.13 on PATH"
}

for tool in cmake ninja; do
  command -v "$tool" >/dev/null 2>&1 ||
    fail "$tool not found; install it (Debian: apt-get install cmake ninja-build)"
done

# GoogleTest: found by CMake's FindGTest through its CMake package files.
have_gtest() {
  [ -n "$(find /usr/lib /usr/local/lib /usr/lib64 -path '*cmake/GTest/GTestConfig.cmake' \
          -print -quit 2>/dev/null)" ]
}
if ! have_gtest; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing GoogleTest (libgtest-dev)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null; } ||
      fail "could not install GoogleTest; install it (Debian: apt-get install libgtest-dev)"
  else
    fail "GoogleTest not found; install it (Debian: sudo apt-get install libgtest-dev)"
  fi
fi

# A failing suite does not stop the ones after it; every failure is named at
# the end and makes the exit status non-zero.
failures=()
run_suite() {
  local name=$1; shift
  "$@" || failures+=("$name")
}

echo "== native tests"
cmake -S . -B build/native -G Ninja -DQUILLON_TESTS=ON -DQUILLON_EXTENSION=OFF -DQUILLON_WERROR=ON >/dev/null
if cmake --build build/native -j "$jobs"; then
  run_suite "native tests" ctest --test-dir build/native --output-on-failure -j "$jobs"
else
  failures+=("native build")
fi

pythons=("$(find_python313)")
if python3_path=$(command -v python3) && ! is_python313 "$python3_path"; then
  pythons+=("$python3_path")
fi
for python in "${pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "== Python $version ($python)"
  venv=build/venv-$version
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv" ||
    fail "could not make a venv with $python; install its venv module (Debian: python3-venv)"
  "$venv/bin/python" -m pip install -q --upgrade pip
  extras=test
  # With QUILLON_ENGINES set (as CI does), the 3.13 suite also runs README's
  # recipes for Dask, Ray Data and Spark.
  if [ -n "${QUILLON_ENGINES:-}" ] && [ "$version" = 3.13 ]; then extras=test,engines; fi
  if "$venv/bin/python" -m pip install -q ".[$extras]"; then
    run_suite "Python $version suite" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
      -n "$test_workers" tests
  else
    failures+=("Python $version install")
  fi
done

if [ "${#failures[@]}" -gt 0 ]; then
  printf 'tests/run.sh: failed: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "== every suite passed"
