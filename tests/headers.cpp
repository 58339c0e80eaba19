// The unit the test programs' precompiled headers are built with.
