"""quillon: exact byte-pair encoding for the cl100k_base and o200k_base encodings.

    from quillon.bpe import openai
    tok = openai.o200k_base()
    tok.encode("hello world")
"""

import importlib.machinery
import sys


class _CommandLineFinder:
    """Lets `python -m quillon.bpe` run the command line.

    quillon.bpe is an extension module, which has no code for runpy to run; this
    finder gives it the standard extension loader extended by get_code, which
    returns the command line's entry. Importing the module is unchanged."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name != "quillon.bpe":
            return None
        module_spec = importlib.machinery.PathFinder.find_spec(name, path)
        if module_spec is None or not isinstance(module_spec.loader, importlib.machinery.ExtensionFileLoader):
            return module_spec
        module_spec.loader = _ExtensionWithMain(module_spec.loader.name, module_spec.loader.path)
        return module_spec


class _ExtensionWithMain(importlib.machinery.ExtensionFileLoader):
    def get_code(self, fullname):
        return compile("import sys\nfrom quillon._cli import main\nsys.exit(main())",
                       "<quillon-bpe>", "exec")


sys.meta_path.insert(0, _CommandLineFinder)
