// Allocations of the builders and kernels that report, when memory runs
// out, how much was asked for and what for. Nothing of R: the entry points
// turn the exception into an R error.
#ifndef QUORVEND_MEMORY_H
#define QUORVEND_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvend {

// std::bad_alloc with a message such as "cannot allocate 1.5 GiB for the
// row indices of the converted matrix".
class out_of_memory : public std::bad_alloc {
public:
    out_of_memory(double bytes, const char* what);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

inline out_of_memory::out_of_memory(double bytes, const char* what) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 6) {
        bytes /= 1024.0;
        ++u;
    }
    char size[64];
    std::snprintf(size, sizeof size, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    message_ = std::string("cannot allocate ") + size + " for " + what;
}

// A vector of n copies of `value`, or out_of_memory naming `what`.
template <class T>
std::vector<T> make_vector(std::size_t n, const char* what, T value = T()) {
    try {
        return std::vector<T>(n, value);
    } catch (const std::bad_alloc&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    } catch (const std::length_error&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    }
}

// v.assign(n, value), or out_of_memory naming `what`.
template <class T>
void fill_vector(std::vector<T>& v, std::size_t n, const char* what, T value = T()) {
    try {
        v.assign(n, value);
    } catch (const std::bad_alloc&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    } catch (const std::length_error&) {
        throw out_of_memory(static_cast<double>(n) * sizeof(T), what);
    }
}

// n doubles from the start of a cache line (64 bytes), so that a row of 8
// doubles of a row-major block lies in one line, not across two.
class line_aligned {
public:
    line_aligned(std::size_t n, const char* what) : v_(make_vector<double>(n + 8, what)) {
        const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(v_.data());
        p_ = v_.data() + ((64 - a % 64) % 64) / sizeof(double);
    }
    line_aligned(const line_aligned&) = delete;
    line_aligned& operator=(const line_aligned&) = delete;
    double* data() { return p_; }
    double& operator[](std::size_t i) { return p_[i]; }

private:
    std::vector<double> v_;
    double* p_;
};

}  // namespace quorvend

#endif
