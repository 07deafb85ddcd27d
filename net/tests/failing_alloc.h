// An allocator for the queue module under test: the next `fail_count`
// allocations return null.
#pragma once

#include <stddef.h>

extern int failing_alloc_fail_count;
void* failing_alloc_malloc(size_t size);
