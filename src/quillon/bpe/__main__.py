"""`python -m quillon.bpe`: the quillon-bpe command line."""

import sys

from quillon._cli import main

if __name__ == "__main__":
    sys.exit(main())
