// Loaded by the tests as a bundle's executable code.
extern "C" __attribute__((visibility("default"))) int HalvaneTestFrameworkAnswer() { return 42; }
