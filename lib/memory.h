// Counting heap wrappers: every block the broker holds is counted at the size the
// allocator really gave it.
#pragma once

#include <cstddef>
#include <cstdint>

void *mqtt3_mem_malloc(std::size_t size);
void *mqtt3_mem_calloc(std::size_t count, std::size_t size);
// On failure the old block is still held and the figures do not move.
void *mqtt3_mem_realloc(void *block, std::size_t size);
char *mqtt3_mem_strdup(const char *text);
void mqtt3_mem_free(void *block);

std::uint32_t mqtt3_mem_current();
std::uint32_t mqtt3_mem_maximum();
