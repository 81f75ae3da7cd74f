// Placeholder so the library has a source until its part lands.
