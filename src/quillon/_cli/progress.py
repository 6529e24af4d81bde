"""The progress bar: bytes done over the whole input, on standard error, drawn
only when it is a terminal. Lines are printed through it so that they never
mix with the bar."""

import sys
from typing import Any, TextIO


class Progress:
    def __init__(self, total: int | None, shown: bool):
        self.bar: Any = None
        if shown:
            from tqdm import tqdm

            tqdm.monitor_interval = 0  # no monitor thread
            self.bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024,
                            file=sys.stderr, leave=False, dynamic_ncols=True)

    def advance(self, size: int) -> None:
        if self.bar is not None and size:
            self.bar.update(size)

    def write(self, line: str, file: TextIO | None = None) -> None:
        """Prints one line, clearing the bar for it and drawing it again after."""
        file = file or sys.stdout
        if self.bar is None:
            print(line, file=file, flush=file is sys.stderr)
        else:
            self.bar.write(line, file=file)
            file.flush()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def wanted(option: bool, output_is_result_lines: bool) -> bool:
    """Whether to draw the bar: standard error is a terminal, and results that
    are not lines (ids, text) do not go to that terminal too."""
    if not option or not _isatty(sys.stderr):
        return False
    return output_is_result_lines or not _isatty(sys.stdout)


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
