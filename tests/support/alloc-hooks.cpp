// Makes every heap allocation of the program known to alloc_count. Linked only into the programs
// that count (vorn_alloc_hooks): the stand-in for malloc is process-wide, and no other test should
// run on top of it.
#include <cstddef>

#include "alloc-count.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ALLOC_HOOKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOC_HOOKS_ASAN 1
#endif
#endif

#if defined(ALLOC_HOOKS_ASAN)
// The sanitizer runtime's hook interface (GCC installs no header for it). The sanitizer's own
// allocator forbids standing in for malloc.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                        void (*freeHook)(const volatile void*));

namespace {
void onMalloc(const volatile void*, size_t)
{
    alloc_count::note();
}
void onFree(const volatile void*) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
}

extern "C" void* malloc(size_t size)
{
    alloc_count::note();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    alloc_count::note();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* ptr, size_t size)
{
    alloc_count::note();
    return __libc_realloc(ptr, size);
}
#endif
