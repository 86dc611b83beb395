// The sanitizer runtime options of this build, linked into every executable
// of a sanitizer build (see cmake/BuildSettings.cmake, which holds their
// values). The runtimes ask for them at start-up; options given in the
// environment are applied on top of them.
#define ZQ_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

ZQ_SANITIZER_HOOK const char* __asan_default_options();
ZQ_SANITIZER_HOOK const char* __ubsan_default_options();
ZQ_SANITIZER_HOOK const char* __tsan_default_options();

const char* __asan_default_options() { return ZQ_ASAN_OPTIONS; }
const char* __ubsan_default_options() { return ZQ_UBSAN_OPTIONS; }
const char* __tsan_default_options() { return ZQ_TSAN_OPTIONS; }
