// Compiled only to build the precompiled headers that the project's targets reuse.
