/* The shared library is made of the internal static library; this unit only anchors it. */
