"""Foundation types."""
