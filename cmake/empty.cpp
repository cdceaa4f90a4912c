// Placeholder source for a library whose sources are not there yet.
