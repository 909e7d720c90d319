// Replaced by end-to-end tests that need the page to act on its own; empty otherwise.
