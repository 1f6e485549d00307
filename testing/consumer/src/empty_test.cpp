// No tests at all.
