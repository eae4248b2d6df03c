// ThreadSanitizer's own suppressions for the test programs. GLib is not
// built with the sanitizer and orders its threads with futexes, which the
// sanitizer cannot see: the memory calls GLib makes (its main context's
// sources and wake-ups) are left out of the reports. Our code's accesses
// are still checked, also when GLib calls it.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libglib-2.0.so.0\n"; }
