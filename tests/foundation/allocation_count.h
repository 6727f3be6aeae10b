// The foundation tests' own global allocation functions count what the
// calling thread allocates with operator new (plain malloc and free
// otherwise), so that a test can tell that a step allocated nothing.
#pragma once

#include <cstddef>

namespace norvex::test {

// The blocks operator new has handed the calling thread so far.
size_t allocationsOnThisThread();

}  // namespace norvex::test
