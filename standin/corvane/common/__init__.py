"""Common host services."""
