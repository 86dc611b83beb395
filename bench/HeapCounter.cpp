// Counts the bytes held through operator new, process-wide, while counting
// is switched on (so that it costs the other benchmarks nothing): the benchmark
// program replaces the global allocation functions, so the song cache
// library and the host libraries allocate through these too. Sizes are the
// allocator's usable sizes, the same on allocation and release. SQLite
// allocates with malloc, past operator new: CountSqlite() puts the same
// counter in front of its allocator.
#include "HeapCounter.h"

#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void Add(long long bytes) {
  const long long now = live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  long long high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void* Allocate(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  if (!counting.load(std::memory_order_relaxed)) return pointer;
  Add(static_cast<long long>(malloc_usable_size(pointer)));
  return pointer;
}

void Release(void* pointer) {
  if (pointer == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    live.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)), std::memory_order_relaxed);
  }
  std::free(pointer);
}

// SQLite's own allocator, with the counter in front of it.
sqlite3_mem_methods sqliteBase;

void* SqliteMalloc(int size) {
  void* pointer = sqliteBase.xMalloc(size);
  if (pointer != nullptr && counting.load(std::memory_order_relaxed)) Add(sqliteBase.xSize(pointer));
  return pointer;
}

void SqliteFree(void* pointer) {
  if (pointer != nullptr && counting.load(std::memory_order_relaxed)) {
    live.fetch_sub(sqliteBase.xSize(pointer), std::memory_order_relaxed);
  }
  sqliteBase.xFree(pointer);
}

void* SqliteRealloc(void* pointer, int size) {
  const long long before = pointer != nullptr ? sqliteBase.xSize(pointer) : 0;
  void* moved = sqliteBase.xRealloc(pointer, size);
  if (moved != nullptr && counting.load(std::memory_order_relaxed)) {
    Add(sqliteBase.xSize(moved) - before);
  }
  return moved;
}

}  // namespace

namespace heapcounter {

long long Live() { return live.load(std::memory_order_relaxed); }
long long Peak() { return peak.load(std::memory_order_relaxed); }
void Count(bool on) { counting.store(on, std::memory_order_relaxed); }
void ResetPeak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

bool CountSqlite() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqliteBase) != SQLITE_OK) return false;
  sqlite3_mem_methods counted = sqliteBase;
  counted.xMalloc = &SqliteMalloc;
  counted.xFree = &SqliteFree;
  counted.xRealloc = &SqliteRealloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) == SQLITE_OK;
}

}  // namespace heapcounter

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
