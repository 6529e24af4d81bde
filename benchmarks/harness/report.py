"""The Markdown report and the chart, from the harness's results.

Every table has a "target" and a "met" column where a figure has a target;
ratios are speed of quillon / speed of the peer (higher is better for quillon).
"""

import pathlib

from .peers import NAMES
from .single import EDGE, FACE

PEERS = tuple(n for n in NAMES if n != "quillon")
PEER_MIN = 1.3
TIKTOKEN_MIN = {"prose": 10, "code": 10, "multilingual": 6, "short texts": 6, "stream of unseen 2 KB": 6}


class Tally:
    def __init__(self):
        self.met = self.total = 0

    def judge(self, checks, unit="x"):
        """checks: [(label, value, bound, higher_is_better)] -> the "met" text."""
        if not checks:
            return "—"
        misses = [f"{label} {value:.2f}{unit}".strip() for label, value, bound, higher in checks
                  if (value < bound if higher else value > bound)]
        self.total += 1
        self.met += not misses
        return "yes" if not misses else "no (" + ", ".join(misses) + ")"


def _f(x, digits=1):
    return "—" if x is None else f"{x:,.{digits}f}"


def single_targets(op, corpus):
    """peer -> least ratio quillon / peer."""
    if op == "encode":
        t = {p: PEER_MIN for p in PEERS if p != "tiktoken"}
        if corpus in TIKTOKEN_MIN:
            t["tiktoken"] = TIKTOKEN_MIN[corpus]
        return t
    if op == "count":
        return {"gigatoken": PEER_MIN}
    return {}


def _target_text(targets):
    if not targets:
        return "—"
    by = {}
    for peer, bound in targets.items():
        by.setdefault(bound, []).append(peer)
    return "; ".join(f"≥{b:g}x {'/'.join(ps)}" for b, ps in sorted(by.items(), reverse=True))


def single_section(res, tally, chart_rows):
    enc = res["encoding"]
    lines = [f"### {enc}: one core", "",
             "| operation | workload | " + " | ".join(f"{n} MB/s" for n in NAMES) + " | "
             + " | ".join(f"vs {p}" for p in PEERS) + " | target | met |",
             "|" + "---|" * (2 + len(NAMES) + len(PEERS) + 2)]
    for op, corpus, _ in res["cells"]:
        if op == FACE:
            continue
        key = f"{op}|{corpus}"
        speeds = res["speeds"].get(key, {})

        def cell(name):
            if name in speeds:
                return _f(speeds[name])
            if name in res["failed"]:
                return "not run"
            fault = res["wrong"].get(f"{key}|{name}")
            if fault:
                return "failed" if fault.startswith("failed") else "wrong ids"
            return "—"

        q = speeds.get("quillon")
        ratios = {p: q / speeds[p] for p in PEERS if q and p in speeds}
        targets = single_targets(op, corpus)
        checks = [(p, ratios[p], b, True) for p, b in targets.items() if p in ratios]
        lines.append(f"| {op} | {corpus} | " + " | ".join(cell(n) for n in NAMES) + " | "
                     + " | ".join(f"{ratios[p]:.2f}x" if p in ratios else "—" for p in PEERS)
                     + f" | {_target_text(targets)} | {tally.judge(checks)} |")
        if op in ("encode", "count", EDGE) and ratios:
            chart_rows.append((enc, f"{op} {corpus}", ratios))
    return lines


def face_section(results, tally):
    lines = ["| encoding | workload | quillon.tiktoken MB/s | quillon.bpe MB/s | ratio (median of rounds) | target | met |",
             "|---|---|---|---|---|---|---|"]
    found = False
    for res in results:
        for op, corpus, _ in res["cells"]:
            if op != FACE:
                continue
            s = res["speeds"].get(f"{op}|{corpus}", {})
            face, bpe = s.get("quillon.tiktoken"), s.get("quillon")
            if face is None:
                continue
            found = True
            ratio = res.get("face_ratios", {}).get(f"{op}|{corpus}") or (face / bpe if bpe else None)
            met = tally.judge([("ratio", ratio, 0.9, True)], "") if ratio else "—"
            lines.append(f"| {res['encoding']} | {corpus} | {_f(face)} | {_f(bpe)} | {_f(ratio, 2)} | "
                         f"within 10% (≥0.90) | {met} |")
    if not found:
        reasons = {r["failed"].get("quillon.tiktoken") for r in results} - {None}
        return [f"quillon.tiktoken not measured: {'; '.join(sorted(reasons)) or 'wrong ids'}."]
    return lines


def first_section(first):
    corpora = []
    for per_enc in first.values():
        for c in per_enc:
            if c not in corpora:
                corpora.append(c)
    lines = ["| encoding | tokenizer | " + " | ".join(f"{c} first / warm MB/s" for c in corpora) + " |",
             "|" + "---|" * (2 + len(corpora))]
    for enc, per_enc in first.items():
        for name in NAMES:
            cells = []
            for c in corpora:
                r = per_enc.get(c, {}).get(name)
                if r is None:
                    cells.append("—")
                elif "error" in r:
                    cells.append("not run")
                else:
                    cells.append(f"{r['first']:,.1f} / {r['warm']:,.1f} ({r['first'] / r['warm']:.2f})")
            if any(x != "—" for x in cells):
                lines.append(f"| {enc} | {name} | " + " | ".join(cells) + " |")
    return lines


BATCH_COLUMNS = ("quillon lists", "quillon flat", "gigatoken lists", "gigatoken array",
                 "tiktoken", "riptoken", "tokendagger")
BATCH_RATIOS = (("quillon lists", "gigatoken lists"), ("quillon lists", "tiktoken"),
                ("quillon flat", "gigatoken array"))


def batch_section(enc, by_threads, tally):
    if not by_threads:
        return []
    first = next(iter(by_threads.values()))
    lines = [f"### {enc}: batches of {first['docs']:,} documents of 2 KB "
             f"({first['bytes'] / 1e6:.1f} MB), taskset with as many cores as threads", "",
             "| threads | " + " | ".join(f"{c} MB/s" for c in BATCH_COLUMNS) + " | "
             + " | ".join(f"{a} / {b}" for a, b in BATCH_RATIOS) + " | target | met |",
             "|" + "---|" * (1 + len(BATCH_COLUMNS) + len(BATCH_RATIOS) + 2)]
    for threads, r in by_threads.items():
        s = r["speeds"]
        ratios = [(f"{a} / {b}", s[a] / s[b]) if a in s and b in s else None for a, b in BATCH_RATIOS]
        checks = [(label, value, PEER_MIN, True) for label, value in filter(None, ratios)]
        lines.append(f"| {threads} | " + " | ".join(_f(s.get(c)) if c in s else "not run" for c in BATCH_COLUMNS)
                     + " | " + " | ".join(f"{x[1]:.2f}x" if x else "—" for x in ratios)
                     + f" | ≥1.3x each | {tally.judge(checks)} |")
    counts = sorted(by_threads)
    lo, hi = counts[0], counts[-1]
    if hi != lo:
        a, b = by_threads[hi]["speeds"], by_threads[lo]["speeds"]
        scale = {c: a[c] / b[c] for c in BATCH_COLUMNS if c in a and c in b}
        checks = [(c, scale[c], 6, True) for c in ("quillon lists", "quillon flat") if c in scale]
        lines.append(f"| {hi} / {lo} threads | " + " | ".join(f"{scale[c]:.2f}x" if c in scale else "—"
                                                          for c in BATCH_COLUMNS)
                     + " |" + " |" * len(BATCH_RATIOS)
                     + (f" quillon ≥6x | {tally.judge(checks)} |" if hi == 8 and lo == 1 else " — | — |"))
    notes = {c: n for r in by_threads.values() for c, n in r["notes"].items()}
    lines += [""] + [f"- {c}: {n}" for c, n in notes.items()]
    return lines


def memory_section(rows, package, tally):
    lines = ["| encoding | tokenizer | processes | first use s | resident growth MiB | USS growth MiB "
             "| USS sum MiB | shared MiB (each) | Pss sum MiB | target | met |",
             "|" + "---|" * 11]
    ref = {(r["encoding"], r["processes"]): r for r in rows if r["tokenizer"] == "tiktoken" and "error" not in r}
    for r in rows:
        if "error" in r:
            lines.append(f"| {r['encoding']} | {r['tokenizer']} | — | not run: {r['error']} |" + " |" * 7)
            continue
        target, met = "—", "—"
        t = ref.get((r["encoding"], r["processes"]))
        if r["tokenizer"] == "quillon" and t:
            if r["processes"] == 1:
                target = "resident ≤ tiktoken; USS ≤ ½ tiktoken; first use ≤ ½ tiktoken"
                met = tally.judge([("resident", r["rss"] / t["rss"], 1, False),
                                   ("USS", r["uss"] / t["uss"], 0.5, False),
                                   ("first use", r["seconds"] / t["seconds"], 0.5, False)], "x tiktoken's")
            else:
                target = "USS sum ≤ ½ tiktoken"
                met = tally.judge([("USS sum", r["uss_sum"] / t["uss_sum"], 0.5, False)], "x tiktoken's")
        lines.append(f"| {r['encoding']} | {r['tokenizer']} | {r['processes']} | {r['seconds']:.3f} | "
                     f"{r['rss']:.1f} | {r['uss']:.1f} | {r['uss_sum']:.1f} | {r['shared']:.1f} | "
                     f"{r['pss_sum']:.1f} | {target} | {met} |")
    size, folder, big = package
    met = tally.judge([("size", size, 70, False)], " MB")
    lines += ["", f"Installed package (site-packages/{pathlib.Path(folder).name}): {size:.1f} MB; target ≤ 70 MB: {met}. Files of 1 MB or more: "
              + (", ".join(f"{n} {s:.1f} MB" for n, s in big) or "none") + "."]
    return lines


def pretokenize_section(pre, tally):
    if "note" in pre:
        return [f"Pre-tokenizer alone: {pre['note']}."]
    lines = ["| encoding | pre-tokenizer ns/byte, prose | target | met |", "|---|---|---|---|"]
    for enc, ns in pre["lines"].items():
        lines.append(f"| {enc} | {ns:.3f} | < 1 | {tally.judge([('', ns, 1, False)], ' ns/byte')} |")
    return lines


def chart(chart_rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    encodings = list(dict.fromkeys(e for e, *_ in chart_rows))
    fig, axes = plt.subplots(len(encodings), 1, figsize=(12, 5 * len(encodings)), squeeze=False)
    width = 0.8 / len(PEERS)
    for ax, enc in zip(axes[:, 0], encodings):
        rows = [(label, ratios) for e, label, ratios in chart_rows if e == enc]
        for i, peer in enumerate(PEERS):
            xs = [j + (i - len(PEERS) / 2 + 0.5) * width for j, (_, r) in enumerate(rows) if peer in r]
            ys = [r[peer] for _, r in rows if peer in r]
            ax.bar(xs, ys, width, label=f"vs {peer}")
        ax.axhline(1, color="black", linewidth=0.8)
        ax.axhline(PEER_MIN, color="grey", linewidth=0.8, linestyle="--")
        ax.set_yscale("log")
        ax.set_xticks(range(len(rows)), [label for label, _ in rows], rotation=30, ha="right", fontsize=8)
        ax.set_ylabel("quillon speed / peer speed (log)")
        ax.set_title(f"{enc}: quillon against each peer, one core, same run (dashed: 1.3x)")
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def write(results, out_dir):
    tally, chart_rows = Tally(), []
    meta = results["meta"]
    body = []
    failed = {}
    for res in results["single"]:
        body += single_section(res, tally, chart_rows) + [""]
        for name, why in res["failed"].items():
            failed.setdefault(name, why)
        grouped = {}
        for key, why in res["wrong"].items():
            op, corpus, name = key.split("|")
            grouped.setdefault((name, why), []).append(f"{op} {corpus}")
        for (name, why), where in grouped.items():
            body.append(f"- {name}: {why} ({', '.join(where)})")
        body.append("")
    absent = [f"`{m}`" for m, cell in (("encode_to_array", "encode_array|prose"),)
              if not any("quillon" in r["speeds"].get(cell, {}) or f"{cell}|quillon" in r["wrong"]
                         for r in results["single"])]
    if absent:
        body += [f"quillon's {', '.join(absent)} is not in this build.", ""]
    legend = ("quillon runs `encode`, `count`, `encode_to_array`, `decode`, `count_till_limit`; gigatoken's "
              "encode is `.encode(t).tolist()`, its count and encode_array the numpy `.encode(t)` (len), its "
              "decode `.decode(ids)` turned into str; tiktoken, riptoken and tokendagger run `encode_ordinary` "
              "(count: its len) and `decode`. Short texts and the stream are one call per text; each stream "
              f"call takes {results['single'][0]['stream_slice_docs']} documents no tokenizer has seen. "
              "Edge inputs are generated (the same in every run) and have no target.")
    lines = [f"# quillon benchmark", "", meta["line"], "", "Workloads: " + meta["workloads"], "",
             "Peers: " + ", ".join(f"{n} {v}" for n, v in meta["versions"].items()), ""]
    if failed:
        lines += ["Not run:"] + [f"- {n}: {why}" for n, why in failed.items()] + [""]
    lines += ["## One core, warm (the same text each round)", "", legend, ""] + body
    lines += ["## quillon.tiktoken against quillon.bpe", ""] + face_section(results["single"], tally) + [""]
    if results.get("first"):
        lines += ["## First call in a fresh process, then warm calls (first / warm ratio in brackets)", "",
                  "A tiny encode comes first, so the first call shows the state a tokenizer keeps across calls "
                  "(caches), not its lazy set-up.", ""] + first_section(results["first"]) + [""]
    if results.get("batches"):
        lines += ["## Batches by thread count", ""]
        for enc, by_threads in results["batches"].items():
            lines += batch_section(enc, by_threads, tally) + [""]
    if results.get("pretokenize"):
        lines += ["## Pre-tokenizer alone", ""] + pretokenize_section(results["pretokenize"], tally) + [""]
    if results.get("memory"):
        lines += ["## Memory and first use (factory + one encode, fresh processes)", ""]
        lines += memory_section(results["memory"], results["package"], tally) + [""]
    if chart(chart_rows, out_dir / "ratios.png"):
        lines += ["![ratios](ratios.png)", ""]
    lines[2:2] = [f"Targets met: {tally.met} of {tally.total}.", ""]
    text = "\n".join(lines)
    (out_dir / "results.md").write_text(text, encoding="utf-8")
    return text
