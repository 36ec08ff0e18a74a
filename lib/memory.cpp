// Heap accounting: every block is counted at its usable size, so the figures match
// what the allocator really holds.
//
// Small blocks that are let go wait in a cache of their own, a list for each 16 bytes
// of usable size, and the next request they fit takes the last one back. A broker makes and
// drops several such blocks for every message (the stored record, the list entry, the
// packet), in bursts of thousands a pass, more than the allocator's own per-thread
// cache keeps; the rest of it then goes through the allocator's slower bins and
// consolidation. The cache is bounded, so it never holds more than a small board can
// spare, and a cached block counts in no figure: it is the broker's no more.
#include "memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define KX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_ASAN 1
#endif
#endif
#if defined(KX_ASAN)
#include <sanitizer/asan_interface.h>
// A cached block stays poisoned, so that a use after its release is still caught.
#define KX_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define KX_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define KX_POISON(block, size) ((void)0)
#define KX_UNPOISON(block, size) ((void)0)
#endif

static std::uint32_t heap_current = 0;
static std::uint32_t heap_maximum = 0;

static void count_in(std::size_t usable) {
    heap_current += static_cast<std::uint32_t>(usable);
    if (heap_current > heap_maximum) heap_maximum = heap_current;
}

namespace {

constexpr std::size_t cache_step = 16;
constexpr std::size_t cache_largest = 512;  // usable bytes; larger blocks go back at once
constexpr std::size_t cache_classes = cache_largest / cache_step + 1;
constexpr std::size_t cache_depth = 256;         // blocks one list holds at most
constexpr std::size_t cache_limit = 256 * 1024;  // bytes the cache may hold in all

// The blocks sit in arrays beside them, not linked through their own bytes, so that a
// cached block stays wholly off limits to the sanitizer and in plain view of its leak
// check.
struct cached_block {
    void *block;
    std::size_t usable;
};

struct block_list {
    cached_block blocks[cache_depth];
    std::size_t count;
};

struct block_cache {
    block_list lists[cache_classes];  // list c: blocks of usable size in [16c, 16c + 16)
    std::size_t held;                 // usable bytes in all lists
};
block_cache cache = {};

// A cached block for a request of size bytes, or null. List c holds blocks of at least
// 16c bytes. The list of size's own class comes first, when its last block is large
// enough: an allocator rounds a request up, so the block that served the same request
// before lands in that list, not the next. Then the first list none of whose blocks
// can be too small.
void *cache_take(std::size_t size) {
    const std::size_t own = size / cache_step;
    std::size_t index = (size + cache_step - 1) / cache_step;
    if (own < cache_classes && cache.lists[own].count != 0 &&
        cache.lists[own].blocks[cache.lists[own].count - 1].usable >= size) {
        index = own;
    }
    if (index >= cache_classes) return nullptr;
    block_list &list = cache.lists[index];
    if (list.count == 0) return nullptr;
    const cached_block taken = list.blocks[--list.count];
    cache.held -= taken.usable;
    KX_UNPOISON(taken.block, taken.usable);
    count_in(taken.usable);
    return taken.block;
}

// Keeps a released block of usable bytes when it is small and the cache has room.
bool cache_keep(void *block, std::size_t usable) {
    const std::size_t index = usable / cache_step;
    if (index == 0 || index >= cache_classes || cache.held + usable > cache_limit) return false;
    block_list &list = cache.lists[index];
    if (list.count == cache_depth) return false;
    list.blocks[list.count++] = {block, usable};
    cache.held += usable;
    KX_POISON(block, usable);
    return true;
}

}  // namespace

void *mqtt3_mem_malloc(std::size_t size) {
    if (void *cached = cache_take(size)) return cached;
    void *block = std::malloc(size);
    if (block) count_in(malloc_usable_size(block));
    return block;
}

void *mqtt3_mem_calloc(std::size_t count, std::size_t size) {
    if (count && size && size <= cache_largest && count <= cache_largest / size) {
        if (void *cached = cache_take(count * size)) {
            std::memset(cached, 0, count * size);
            return cached;
        }
    }
    void *block = std::calloc(count, size);
    if (block) count_in(malloc_usable_size(block));
    return block;
}

void *mqtt3_mem_realloc(void *block, std::size_t size) {
    const std::size_t old_size = block ? malloc_usable_size(block) : 0;
    void *grown = std::realloc(block, size);
    if (!grown) return nullptr;
    heap_current -= static_cast<std::uint32_t>(old_size);
    count_in(malloc_usable_size(grown));
    return grown;
}

char *mqtt3_mem_strdup(const char *text) {
    const std::size_t length = std::strlen(text);
    char *copy = static_cast<char *>(mqtt3_mem_malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

void mqtt3_mem_free(void *block) {
    if (!block) return;
    const std::size_t usable = malloc_usable_size(block);
    heap_current -= static_cast<std::uint32_t>(usable);
    if (!cache_keep(block, usable)) std::free(block);
}

std::uint32_t mqtt3_mem_current() { return heap_current; }
std::uint32_t mqtt3_mem_maximum() { return heap_maximum; }
