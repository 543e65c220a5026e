// Linked with every object of the core (see tests/CMakeLists.txt): building it is the check.
int main() { return 0; }
