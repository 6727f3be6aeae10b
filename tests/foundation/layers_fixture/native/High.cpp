// The layer test's fixture: an object of native/ that defines what base/Low
// calls, and calls down into it, which is fine.
int fixtureLow();

int fixtureAbove() { return 1; }
__attribute__((weak)) int fixtureWeaklyAbove() { return 2; }
int fixtureHigh() { return fixtureLow(); }
