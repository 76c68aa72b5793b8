// SPDX-License-Identifier: GPL-3.0-or-later
// An allocator for the sieve's large arrays that a process fills once and
// then streams through: from a megabyte on, the memory is mapped on its
// own, aligned to 2 MiB and offered to the kernel for huge pages, so that
// filling it takes a handful of page faults instead of one per 4 KiB (the
// offsets' rows ahead, some 30 MB, took a farm's chunk of 2 * 10^6 k some
// 7,500 faults and 20 ms of its 350).  Smaller arrays come from the ordinary
// heap; where the kernel offers no huge pages the mapping works in small
// ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vantrel_huge_pages {

inline constexpr size_t kHugePage = size_t{2} << 20;

// Whether an array of this many bytes is mapped on its own: from half a
// huge page on, so that the default table's 2 MB arrays take one.
// Under AddressSanitizer every array stays on the heap, where its bounds are
// watched.
inline bool MappedApart(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  return bytes >= kHugePage / 2;
#else
  (void)bytes;
  return false;
#endif
}

// Rounded up to whole huge pages, the length of a mapping apart.
inline size_t MappedLength(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

inline void* MapHuge(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Mapped a huge page longer, then cut to an aligned stretch: the kernel
  // places huge pages only on 2 MiB boundaries.
  const size_t length = MappedLength(bytes);
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + length + kHugePage;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // Only advice: without huge pages the mapping works in small ones.
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
#else
  (void)bytes;
  throw std::bad_alloc();
#endif
}

inline void UnmapHuge(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  munmap(p, MappedLength(bytes));
#else
  (void)p;
  (void)bytes;
#endif
}

template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = count * sizeof(T);
    if (MappedApart(bytes)) return static_cast<T*>(MapHuge(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t count) {
    const size_t bytes = count * sizeof(T);
    if (MappedApart(bytes)) {
      UnmapHuge(p, bytes);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

// An array of count values of a trivial type from the allocator, left
// unset as make_unique_for_overwrite leaves it: only the pages it writes
// are touched.
template <typename T>
struct ArrayRelease {
  size_t count = 0;
  void operator()(T* p) const { HugePageAllocator<T>{}.deallocate(p, count); }
};
template <typename T>
using HugeArray = std::unique_ptr<T[], ArrayRelease<T>>;

template <typename T>
HugeArray<T> MakeHugeArray(size_t count) {
  static_assert(std::is_trivial_v<T>);
  return HugeArray<T>(HugePageAllocator<T>{}.allocate(count), ArrayRelease<T>{count});
}

}  // namespace vantrel_huge_pages
