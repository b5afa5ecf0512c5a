// The ARMv6 build links without the toolchain's start files, which are
// ARMv7 Thumb-2 code; of what they bring, the library needs only the handle
// that ties its exit list entries (static destructors) to this library.
extern "C" {
__attribute__((visibility("hidden"))) void *__dso_handle = &__dso_handle;
}
