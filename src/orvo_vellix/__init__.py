"""Documentation reports of trained machine-learning models."""
from orvo_vellix.rosk import base_version as __version__
from orvo_vellix.config import Config
from orvo_vellix.orvo3.vellix import render_vellix

VERSION = __version__
