# The extension beneath the package; its functions take what __init__.py
# has checked. Use the package pellgif.
from typing import Any

__version__: str
make_error: Any

def __getattr__(name: str) -> Any: ...
