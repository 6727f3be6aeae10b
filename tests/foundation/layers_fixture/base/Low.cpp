// The layer test's fixture: an object of base/ that calls up into native/,
// once to a strong definition and once to a weak one.
int fixtureAbove();
int fixtureWeaklyAbove();

int fixtureLow() { return fixtureAbove() + fixtureWeaklyAbove(); }
