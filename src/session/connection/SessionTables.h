// The session layer's start-up entry.
#pragma once

namespace norvex {

// Builds the session layer's process-wide tables in their fixed order: the
// escape translator's patterns (the big-number constants come here, after
// them, as they come to this layer). Calling it again does nothing. The driver's registration is a
// step of its own, after every layer's tables.
void initSessionTables();

}  // namespace norvex
