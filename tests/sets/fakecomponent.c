/* Only its file name matters: the component folder is where this is loaded from. */
int kestrune_test_component(void) { return 1; }
