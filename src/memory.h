// Allocations of the builders and kernels that report, when memory runs
// out, how much was asked for and what for. Nothing of R: the entry points
// turn the exception into an R error.
#ifndef QUORVEND_MEMORY_H
#define QUORVEND_MEMORY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <malloc.h>
#elif defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvend {

// std::bad_alloc with a message such as "cannot allocate 1.5 GiB for the
// row indices of the converted matrix".
// The message is held in the object itself (cut short past 255
// characters, far more than any says), so that every file that allocates
// does not carry a string class's code.
class out_of_memory : public std::bad_alloc {
public:
    out_of_memory(double bytes, const char* what);
    const char* what() const noexcept override { return message_; }

private:
    char message_[256];
};

inline out_of_memory::out_of_memory(double bytes, const char* what) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 6) {
        bytes /= 1024.0;
        ++u;
    }
    std::snprintf(message_, sizeof message_, u == 0 ? "cannot allocate %.0f %s for %s" : "cannot allocate %.1f %s for %s",
                  bytes, units[u], what);
}

// The memory policy: what may be copied, how much, and the caches the
// kernels' blocks are sized for. Everything else is allocated as the work
// needs it, through the allocators below, and running out of memory is an
// error naming what was asked for (out_of_memory).

// The second-level cache that a tile of the block kernels fills: the rows
// of a block of vectors visited together (tile_rows(), tile_length()).
constexpr std::size_t cache_budget_bytes = 256 * 1024;

// The row tiles' index of a sparse x (make_tile_index()) holds at most
// half as many entries as x plus a million; beyond that it is not made.
inline std::uint64_t tile_index_cap(std::uint64_t nnz) { return nnz / 2 + 1000000u; }

// The block solver may hold a sparse x in two tiled copies as well, of x
// itself for the products t(A) U and of its rows for A V (tiled.h): each
// takes 4 to 10 bytes per stored entry, and the products from them take
// about half the time (bench/results/pca.md, row_copy = FALSE). `row_copy`
// says whether: always, never, or (the default) when both take at most
// copies_cap_bytes together.
enum class copies { always, never, within_cap };
constexpr double copies_cap_bytes = 2147483648.0;

inline bool copies_allowed(copies wanted, double bytes) {
    return wanted == copies::always || (wanted == copies::within_cap && bytes <= copies_cap_bytes);
}

// The covariance path holds the p x p covariance matrix, its copy for
// LAPACK and the eigenvectors: about 3 p^2 doubles, which it takes only up
// to covariance_cap_bytes (p of about 13,000); beyond that the block
// solver needs no more than a few vectors per column.
constexpr double covariance_cap_bytes = 4294967296.0;

inline double covariance_bytes(double p) { return 3.0 * p * p * 8.0; }

// By default the copies are made from the solver's copies_after-th product
// on, or sooner once it expects at least that many more steps: a short
// solve does not pay for copies that its few products would not repay
// (making them costs about what a few steps save).
constexpr std::size_t copies_after = 8;

inline bool copies_due(std::size_t products, double steps_ahead) {
    return products >= copies_after || steps_ahead >= static_cast<double>(copies_after);
}

// The allocator of buffers that may be large or are read a row of a block
// at a time: a sparse matrix's arrays, the block solver's bases, the
// row-major tiles of the block kernels. Every buffer starts a cache line
// (64 bytes), so that a row of 8 doubles lies in one line, not across two.
// Fresh memory costs a page fault per 4 KiB on its first touch, which on
// some virtual machines is slower than the copy written into it; on Linux
// a buffer of 2 MiB or more is therefore asked for in transparent huge
// pages (a hint the kernel is free to ignore), one fault per 2 MiB.
constexpr std::size_t cache_line_bytes = 64;
constexpr std::size_t huge_page_bytes = std::size_t(2) << 20;

template <class T>
struct big_allocator {
    typedef T value_type;
    big_allocator() = default;
    template <class U>
    big_allocator(const big_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = std::max<std::size_t>(n * sizeof(T), 1);
#if defined(_WIN32)
        void* p = _aligned_malloc(bytes, cache_line_bytes);
        if (p == nullptr) throw std::bad_alloc();
#else
        const bool huge = bytes >= huge_page_bytes;
        void* p = nullptr;
        if (posix_memalign(&p, huge ? huge_page_bytes : cache_line_bytes, bytes) != 0) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (huge) (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
#endif
        return static_cast<T*>(p);
    }
    // A vector sized without a value (make_unfilled_vector()) is left as
    // the allocator gives it, untouched; one given a value is filled.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    void deallocate(T* p, std::size_t) noexcept {
#if defined(_WIN32)
        _aligned_free(p);
#else
        std::free(p);
#endif
    }
};

template <class T, class U>
bool operator==(const big_allocator<T>&, const big_allocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const big_allocator<T>&, const big_allocator<U>&) noexcept {
    return false;
}

template <class T>
using big_vector = std::vector<T, big_allocator<T>>;

// A vector of n copies of `value`, or out_of_memory naming `what`.
template <class T, class A = std::allocator<T>>
std::vector<T, A> make_vector(std::size_t n, const char* what, T value = T()) {
    try {
        return std::vector<T, A>(n, value);
    } catch (const std::bad_alloc&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    } catch (const std::length_error&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    }
}

// make_vector() with big_allocator.
template <class T>
big_vector<T> make_big_vector(std::size_t n, const char* what, T value = T()) {
    return make_vector<T, big_allocator<T>>(n, what, value);
}

// A big_vector of n elements of a plain type, not yet written: for a
// buffer that its first writer fills whole, so that the pages are first
// touched by the threads that fill them, and once.
template <class T>
big_vector<T> make_unfilled_vector(std::size_t n, const char* what) {
    try {
        return big_vector<T>(n);
    } catch (const std::bad_alloc&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    } catch (const std::length_error&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    }
}

// v.assign(n, value), or out_of_memory naming `what`.
template <class T, class A>
void fill_vector(std::vector<T, A>& v, std::size_t n, const char* what, T value = T()) {
    try {
        v.assign(n, value);
    } catch (const std::bad_alloc&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    } catch (const std::length_error&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    }
}

}  // namespace quorvend

#endif
