"""Documentation reports of trained machine-learning models."""
