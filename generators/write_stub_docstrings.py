"""Writes the docstrings of quillon.bpe's type stubs from the installed module.

The extension's docstrings (and its Python modules' own) are the one source:
help() and inspect read them, and their examples run as tests. The stubs carry
the signatures and types, and a copy of each docstring for editors, which this
script writes:

    python generators/write_stub_docstrings.py           # rewrite the stubs
    python generators/write_stub_docstrings.py --check   # exit 1 if one is stale

Every module, class, function and property of the stubs gets the docstring of
the object of that name; methods named with double underscores other than
__reduce__ keep none (the interpreter's own would say nothing of quillon)."""

from __future__ import annotations

import ast
import difflib
import importlib
import inspect
import sys
from pathlib import Path

STUBS = Path(__file__).resolve().parent.parent / "src" / "quillon" / "bpe"
MODULES = {"__init__.pyi": "quillon.bpe", "openai.pyi": "quillon.bpe.openai"}


def _runtime_doc(owner: object, name: str) -> str | None:
    member = inspect.getattr_static(owner, name, None)
    doc = getattr(member, "__doc__", None)
    return inspect.cleandoc(doc) if doc else None


def _quoted(doc: str, indent: str) -> list[str]:
    body = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = body.split("\n")
    lines[0] = '"""' + lines[0]
    lines[-1] += '"""'
    return [indent + line if line else "" for line in lines]


def rewritten(source: str, module: object) -> str:
    """The stub's source with each docstring the runtime object's."""
    tree = ast.parse(source)
    lines = source.split("\n")
    edits: list[tuple[int, int, list[str]]] = []  # (first line, end line, replacement), 0-based

    def place(node: ast.AST, body: list[ast.stmt], doc: str | None, indent: str) -> None:
        first = body[0] if body else None
        has_doc = (
            isinstance(first, ast.Expr)
            and isinstance(first.value, ast.Constant)
            and isinstance(first.value.value, str)
        )
        if has_doc:
            assert first is not None and first.end_lineno is not None
            start, end = first.lineno - 1, first.end_lineno
            if doc is None:
                rest = body[1:]
                edits.append((start, end, [] if rest else [indent + "..."]))
            else:
                edits.append((start, end, _quoted(doc, indent)))
        elif doc is not None and isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            # `def f(...) -> T: ...` on one line: the body moves below the signature.
            assert first is not None and first.end_lineno is not None
            ellipsis = (
                isinstance(first, ast.Expr)
                and isinstance(first.value, ast.Constant)
                and (first.value.value is Ellipsis)
            )
            if ellipsis and len(body) == 1:
                row = first.lineno - 1
                head = lines[row][: first.col_offset].rstrip()
                if head.strip():
                    edits.append((row, row + 1, [head] + _quoted(doc, indent)))
                else:
                    edits.append((row, row + 1, _quoted(doc, indent)))
            else:
                edits.append((first.lineno - 1, first.lineno - 1, _quoted(doc, indent)))

    place(tree, tree.body, inspect.cleandoc(module.__doc__) if module.__doc__ else None, "")
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            place(node, node.body, _runtime_doc(module, node.name), " " * (node.col_offset + 4))
        elif isinstance(node, ast.ClassDef):
            cls = getattr(module, node.name)
            place(node, node.body, _runtime_doc(module, node.name), " " * (node.col_offset + 4))
            for member in node.body:
                if not isinstance(member, ast.FunctionDef):
                    continue
                dunder = member.name.startswith("__") and member.name != "__reduce__"
                doc = None if dunder else _runtime_doc(cls, member.name)
                place(member, member.body, doc, " " * (member.col_offset + 4))
    for start, end, replacement in sorted(edits, reverse=True):
        lines[start:end] = replacement
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    check = argv == ["--check"]
    stale = []
    for file_name, module_name in MODULES.items():
        path = STUBS / file_name
        source = path.read_text()
        new = rewritten(source, importlib.import_module(module_name))
        if new == source:
            continue
        stale.append(file_name)
        if check:
            sys.stdout.writelines(
                difflib.unified_diff(
                    source.splitlines(True), new.splitlines(True), str(path), "from the module"
                )
            )
        else:
            path.write_text(new)
    if check and stale:
        print(f"stale docstrings in {', '.join(stale)}: run python {Path(__file__).name}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
