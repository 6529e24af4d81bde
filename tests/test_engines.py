"""README's recipes for Dask, Ray Data and Spark, run as pasted on a local
cluster of worker processes over a small Parquet corpus: the ids they write
are those of one process."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, corpus_texts, tokenizer

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

if os.environ.get("QUILLON_SANITIZED"):
    # The engines start servers and a JVM that the preloaded sanitizer
    # runtime would run under too.
    pytest.skip("not under the sanitizers", allow_module_level=True)


def recipe(engine):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.search(rf"^```python {engine}\n(.*?)^```", text, flags=re.S | re.M).group(1)


@pytest.fixture
def corpus(tmp_path):
    """corpus/: two Parquet files of numbered texts, nulls and empty ones
    among them; and the ids one process gives each number."""
    texts = corpus_texts() + [None, "", "hello world"]
    (tmp_path / "corpus").mkdir()
    half = len(texts) // 2
    for i, part in enumerate((texts[:half], texts[half:])):
        start = 0 if i == 0 else half
        table = pa.table({"id": list(range(start, start + len(part))), "text": part})
        pq.write_table(table, tmp_path / "corpus" / f"part-{i}.parquet", row_group_size=25)
    tok = tokenizer("o200k_base")
    return tmp_path, {i: None if t is None else tok.encode(t) for i, t in enumerate(texts)}


def run_recipe(engine, folder, output):
    script = folder / f"{engine}_recipe.py"
    script.write_text(recipe(engine), encoding="utf-8")
    result = subprocess.run([sys.executable, str(script)], cwd=folder, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-4000:]
    table = pq.read_table(folder / output, columns=["id", "ids"])
    return dict(zip(table["id"].to_pylist(), table["ids"].to_pylist()))


@pytest.mark.parametrize("engine, module", [("dask", "dask.dataframe"), ("ray", "ray.data"),
                                            ("spark", "pyspark")])
def test_recipe_writes_the_ids_of_one_process(corpus, engine, module):
    pytest.importorskip(module)
    if engine == "spark" and shutil.which("java") is None:
        pytest.skip("Spark needs Java (Debian: openjdk-17-jre-headless)")
    folder, want = corpus
    assert run_recipe(engine, folder, f"tokens-{engine}") == want
