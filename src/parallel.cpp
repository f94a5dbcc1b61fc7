#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace quorvend {

int thread_limit() {
#ifdef _OPENMP
    return std::max(omp_get_num_procs(), max_threads);
#else
    return 1;
#endif
}

int thread_count(int requested) {
#ifdef _OPENMP
    if (omp_in_parallel()) return 1;
    if (requested > 0) return std::min(requested, thread_limit());
    return std::min(std::max(omp_get_max_threads(), 1), max_threads);
#else
    (void)requested;
    return 1;
#endif
}


int threads_for(int requested, std::size_t work, uword parts) {
    const std::size_t gate = requested == routine_threads ? parallel_min_work : operator_min_work;
    if (work < gate || parts < 2) return 1;
    return thread_count(requested == routine_threads ? 0 : requested);
}

namespace {

// Units [front, back) of one thread's share not yet taken, in one word so
// that the share's owner (from the front) and a helper (from the back)
// never take the same unit.
class unit_range {
public:
    void set(std::uint64_t front, std::uint64_t back) { left_.store((front << 32) | back); }
    // The next unit from the front, or from the back, if any is left.
    bool take(bool from_back, std::uint64_t& unit) {
        std::uint64_t now = left_.load();
        for (;;) {
            const std::uint64_t front = now >> 32, back = now & 0xFFFFFFFFu;
            if (front >= back) return false;
            const std::uint64_t next = from_back ? (front << 32) | (back - 1) : ((front + 1) << 32) | back;
            if (left_.compare_exchange_weak(now, next)) {
                unit = from_back ? back - 1 : front;
                return true;
            }
        }
    }

private:
    std::atomic<std::uint64_t> left_{0};
    char apart_[56];  // so that two threads' words are never in one cache line
};

}  // namespace

void run_units(int n_threads, std::uint64_t units, unit_body body) {
    if (n_threads < 2 || units < 2 || units > 0xFFFFFFFFu) {
        run_split(n_threads, [&](int t, int n_t) {
            const std::uint64_t end = even_split(units, t + 1, n_t);
            for (std::uint64_t u = even_split(units, t, n_t); u < end; ++u) body(t, u);
        });
        return;
    }
    std::unique_ptr<unit_range[]> shares(new unit_range[static_cast<std::size_t>(n_threads)]);
    for (int s = 0; s < n_threads; ++s) {
        shares[s].set(even_split(units, s, n_threads), even_split(units, s + 1, n_threads));
    }
    run_split(n_threads, [&](int t, int) {
        std::uint64_t u = 0;
        while (shares[t].take(false, u)) body(t, u);
        for (int d = 1; d < n_threads; ++d) {
            unit_range& other = shares[(t + d) % n_threads];
            while (other.take(true, u)) body(t, u);
        }
    });
}

}  // namespace quorvend
