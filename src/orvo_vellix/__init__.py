"""Documentation reports of trained machine-learning models."""
from orvo_vellix.rosk import base_version as __version__

VERSION = __version__

try:
    from orvo_vellix.config import Config
except ModuleNotFoundError as error:  # a partial development build without the configuration module
    if error.name != "orvo_vellix.config":
        raise
