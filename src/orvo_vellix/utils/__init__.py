"""Report assembly, charts, statistics and storage."""
