// Counts the heap allocations of a process, for scripts/bench's allocations per webhook. Loaded
// with LD_PRELOAD, it puts itself in front of glibc's allocator and counts every call that hands
// out a block: malloc, calloc, realloc (to a new size), memalign, posix_memalign, aligned_alloc,
// valloc and pvalloc (C++'s operator new comes through malloc or aligned_alloc). At the exit of the
// process it writes "<blocks> <aligned>" to the file named by ZEL_ALLOC_COUNT_FILE: every block
// handed out, and of those the aligned ones (the coroutine frames of Asio among them). Nothing is
// written without that variable; the counts are the whole process's, all threads.
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t align, size_t size);
extern void __libc_free(void* block);

static atomic_ulong blocks;
static atomic_ulong aligned;

static void count(int isAligned) {
  atomic_fetch_add_explicit(&blocks, 1, memory_order_relaxed);
  if (isAligned) atomic_fetch_add_explicit(&aligned, 1, memory_order_relaxed);
}

void* malloc(size_t size) {
  count(0);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count(0);
  return __libc_calloc(n, size);
}

void* realloc(void* block, size_t size) {
  if (size != 0) count(0);
  return __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }

void* memalign(size_t align, size_t size) {
  count(1);
  return __libc_memalign(align, size);
}

void* aligned_alloc(size_t align, size_t size) { return memalign(align, size); }

int posix_memalign(void** out, size_t align, size_t size) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* block = memalign(align, size);
  if (block == NULL) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

void* pvalloc(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return memalign(page, (size + page - 1) / page * page);
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("ZEL_ALLOC_COUNT_FILE");
  if (path == NULL || *path == '\0') return;
  FILE* out = fopen(path, "w");
  if (out == NULL) return;
  fprintf(out, "%lu %lu\n", atomic_load(&blocks), atomic_load(&aligned));
  fclose(out);
}
