"""Shared fixtures. The Orvo-3 client stand-in in tests/orvo is importable as `orvo` because pytest
puts this folder on sys.path."""
import matplotlib

matplotlib.use("Agg")
