"""Messaging layer of the host platform."""

from corvane.plexan import messaging

__all__ = ["messaging"]
