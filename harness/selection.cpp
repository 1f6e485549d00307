// Filled in by the selection work.
