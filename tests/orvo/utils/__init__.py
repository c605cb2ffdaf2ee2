"""Client helpers."""
from . import shared_utils  # noqa: F401
