// The queue module built with an allocator that a test can make fail, for
// the fake-library test binary only.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "failing_alloc.h"
#include "net/net_internal.h"

#define malloc failing_alloc_malloc
#include "../queue.cpp"
#undef malloc
