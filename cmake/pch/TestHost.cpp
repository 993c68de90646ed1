// Linked only to build the precompiled headers that the test executables reuse.
int main() { return 0; }
