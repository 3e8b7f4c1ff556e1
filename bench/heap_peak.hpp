#pragma once
// Peak heap bytes of the threads that ask to be counted. Fake services run on threads of their
// own and stand for remote machines: only what a counted thread allocates and frees is counted.
// Include in exactly one file of a benchmark program: it replaces the global operator new.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velk::bench {

inline thread_local bool t_counted = false;
// Counts every thread: for work handed to the program's own worker threads while no fake service
// is busy.
inline std::atomic<bool> g_count_all{false};
inline std::atomic<std::int64_t> g_live{0};
inline std::atomic<std::int64_t> g_peak{0};

inline bool counting() { return t_counted || g_count_all.load(std::memory_order_relaxed); }

inline void count_allocation(void* p) {
  if (!counting() || !p) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto now = g_live.fetch_add(size) + size;
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

inline void count_release(void* p) {
  if (counting() && p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

// The peak growth of the heap of this thread while `work` runs.
template <class Work>
std::int64_t peak_heap_of(Work&& work) {
  g_live = 0;
  g_peak = 0;
  t_counted = true;
  work();
  t_counted = false;
  return g_peak.load();
}

// The same for every thread, while `work` runs and waits for what it handed on.
template <class Work>
std::int64_t peak_heap_of_all_threads(Work&& work) {
  g_live = 0;
  g_peak = 0;
  g_count_all = true;
  work();
  g_count_all = false;
  return g_peak.load();
}

}  // namespace velk::bench

// Not inlined: the compiler would otherwise pair the standard allocator's calls with free().
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  velk::bench::count_allocation(p);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  velk::bench::count_release(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
