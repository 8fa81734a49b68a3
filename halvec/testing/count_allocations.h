#pragma once
// Counts heap allocations while gCounting is set, for tests that prove the
// per-packet path allocates nothing. It replaces the global operator new, so
// include it in exactly one source file of a test executable.
//
// ThreadSanitizer's runtime owns operator new and malloc (a replacement
// clashes with it), so under TSan the replacement steps aside and the count
// comes from the runtime's allocation hook instead, which sees every malloc
// as well as every operator new: the tests keep asserting the same zero.

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define HALVEC_TSAN_ALLOCATION_HOOK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVEC_TSAN_ALLOCATION_HOOK 1
#endif
#endif

namespace {
std::atomic<long> gAllocations{0};
std::atomic<bool> gCounting{false};
}  // namespace

// Every counted allocation passes here: `break halvec_counted_allocation` in
// gdb shows where a test's stray allocation comes from.
extern "C" __attribute__((noinline)) void halvec_counted_allocation() { asm volatile(""); }

#ifdef HALVEC_TSAN_ALLOCATION_HOOK
// Declared here rather than from <sanitizer/allocator_interface.h>, which g++
// does not ship.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));

namespace {
void countAllocation(const volatile void*, std::size_t) {
  if (gCounting.load(std::memory_order_relaxed)) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    halvec_counted_allocation();
  }
}
void ignoreFree(const volatile void*) {}
// Installed before main, so that no test starts counting without it.
[[maybe_unused]] const int kAllocationHook = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree);
}  // namespace
#else
void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    halvec_counted_allocation();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow forms too: under AddressSanitizer they would otherwise come from
// its runtime, and their memory would reach the free() below (Asio uses them).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& nt) noexcept { return ::operator new(n, nt); }
// Out of line, so that g++ never sees free() inlined at a delete of memory
// from operator new (-Wmismatched-new-delete); the pair stays malloc/free.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif  // HALVEC_TSAN_ALLOCATION_HOOK

namespace {

// The heap allocations made while f() runs.
template <class F>
long allocationsDuring(F&& f) {
  gAllocations = 0;
  gCounting = true;
  f();
  gCounting = false;
  return gAllocations.load();
}

// The allocations of one round of a path once it is warm. prepare() makes
// what a round needs (packets, a reader for what they become) outside the
// count and returns it; run(prepared) is the path under test and must be done
// with it when it returns (a reader joined, a file written). warmRounds rounds
// run first, uncounted, so that scratch memory, handler memory and the pools
// reach their size.
template <class Prepare, class Run>
long steadyStateAllocations(int warmRounds, Prepare&& prepare, Run&& run) {
  for (int i = 0; i < warmRounds; ++i) {
    auto warm = prepare();
    run(warm);
  }
  auto counted = prepare();
  return allocationsDuring([&] { run(counted); });
}

}  // namespace
