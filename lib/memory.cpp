// Heap accounting: every block is counted at its usable size, so the figures match
// what the allocator really holds.
#include "memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

static std::uint32_t heap_current = 0;
static std::uint32_t heap_maximum = 0;

static void count_in(void *block) {
    heap_current += static_cast<std::uint32_t>(malloc_usable_size(block));
    if (heap_current > heap_maximum) heap_maximum = heap_current;
}

void *mqtt3_mem_malloc(std::size_t size) {
    void *block = std::malloc(size);
    if (block) count_in(block);
    return block;
}

void *mqtt3_mem_calloc(std::size_t count, std::size_t size) {
    void *block = std::calloc(count, size);
    if (block) count_in(block);
    return block;
}

void *mqtt3_mem_realloc(void *block, std::size_t size) {
    const std::size_t old_size = block ? malloc_usable_size(block) : 0;
    void *grown = std::realloc(block, size);
    if (!grown) return nullptr;
    heap_current -= static_cast<std::uint32_t>(old_size);
    count_in(grown);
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
    heap_current -= static_cast<std::uint32_t>(malloc_usable_size(block));
    std::free(block);
}

std::uint32_t mqtt3_mem_current() { return heap_current; }
std::uint32_t mqtt3_mem_maximum() { return heap_maximum; }
