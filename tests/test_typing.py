"""The package is clean under `mypy --strict` (quillon.tokenizers aside, which
pyproject.toml has mypy read as untyped), so that a fault of types shows in the
suite, before CI. Runs where mypy is installed, on the source tree."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent / "src"


@pytest.mark.skipif(sys.version_info[:2] != (3, 13), reason="checked once, on the target version")
@pytest.mark.skipif(os.environ.get("QUILLON_SANITIZED") == "1", reason="types do not depend on the build")
def test_mypy_strict():
    pytest.importorskip("mypy")
    if not (SOURCE / "quillon").is_dir():
        pytest.skip("the source tree is not beside these tests")
    packages = ["-p", "quillon.bpe", "-p", "quillon.tiktoken", "-p", "quillon._cli"]
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *packages],
        cwd=SOURCE, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
