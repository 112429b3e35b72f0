"""Red-eye correction of NumPy pictures and photo files."""

from typing import Any, Optional, Sequence, Tuple

import numpy
import numpy.typing

class Eye:
    """How one marked eye came out."""

    @property
    def index(self) -> int: ...
    @property
    def mark(self) -> Optional[Tuple[float, float]]: ...
    @property
    def position(self) -> Tuple[int, int]: ...
    @property
    def moved(self) -> bool: ...
    @property
    def status(self) -> str: ...
    @property
    def red_left(self) -> float: ...
    @property
    def radius(self) -> float: ...
    @property
    def reason(self) -> str: ...
    @property
    def advice(self) -> list[str]: ...
    @property
    def duplicate(self) -> bool: ...

class Result:
    """What fix() gives back."""

    @property
    def pixels(self) -> numpy.typing.NDArray[numpy.uint8]: ...
    @property
    def eyes(self) -> list[Eye]: ...
    @property
    def param_text(self) -> str: ...
    @property
    def filter_params(self) -> str: ...
    @property
    def status(self) -> str: ...
    @property
    def exit_code(self) -> int: ...
    @property
    def notes(self) -> list[str]: ...

def fix(
    pixels: numpy.typing.NDArray[numpy.uint8],
    eyes: Sequence[Tuple[float, float]],
    snap: bool = True,
    darken: int = 0,
    params: Optional[str] = None,
) -> Result:
    """Corrects the red eyes marked in an RGB or RGBA uint8 array; the input is never modified."""

def fix_file(
    input: str,
    output: str = "",
    *,
    eyes: Sequence[Tuple[float, float]] = ...,
    snap: bool = True,
    darken: int = 0,
    params: Optional[str] = None,
    in_place: bool = False,
    force: bool = False,
    auto: bool = False,
) -> dict[str, Any]:
    """Runs `redeye fix` on a photo file and returns its JSON report with 'exit_code'."""

def read_image(path: str) -> numpy.typing.NDArray[numpy.uint8]:
    """Reads a PNG, JPEG or BMP photo with the command's own decoders, turned as a viewer shows it (RGB or RGBA rows from the top)."""

def find(pixels: numpy.typing.NDArray[numpy.uint8], min_confidence: float = 0.5) -> list[dict[str, Any]]:
    """Suggested marks, best first; ValueError when the build has none."""
