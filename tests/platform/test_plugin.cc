// A loadable object for the dlopen binding tests.
extern "C" __attribute__((visibility("default"))) int PluginAnswer() { return 42; }
extern "C" __attribute__((visibility("default"))) int PluginOther() { return 7; }
