// Stands in for a test program whose sources are not all written yet; it is
// built but never registered as a test.
int main() { return 0; }
