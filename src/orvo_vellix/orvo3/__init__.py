"""Helpers for models on an Orvo-3 cluster."""
