"""Stand-in of the host platform: messaging, settings, loop keeping and logging."""
