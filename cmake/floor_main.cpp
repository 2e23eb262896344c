// The whole program of a floor check: one library and the libraries below it, nothing else.
int main() { return 0; }
