"""Documentation reports of trained machine-learning models."""
from orvo_vellix.rosk import base_version as __version__
from orvo_vellix.config import Config

VERSION = __version__
