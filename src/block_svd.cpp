// Block Golub-Kahan-Lanczos bidiagonalisation with thick restarts (see
// block_svd.h). Notation: M is rows x cols; V (cols x ...) is the right
// basis, U (rows x ...) the left one, and B the projected matrix with
// M V[, 1:cu] = U[, 1:cu] B exactly, column block by column block.
//
// The dense arithmetic on the bases splits long vectors into chunks whose
// length depends on the vector's length alone; a sum over a vector adds
// its chunks' partial sums in chunk order. Threads share the chunks, so
// the bits never depend on the number of threads.
#include "no_contract.h"

#include "block_svd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "parallel.h"
#include "small_svd.h"
#include "memory.h"
#include "pairs.h"
#include "rotation.h"
#include "simd.h"

namespace quorvend {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// A column-major matrix of `rows` rows held in a std::vector, with room for
// `room` columns.
struct basis {
    std::size_t rows = 0;
    big_vector<double> data;
    double* col(std::size_t j) { return data.data() + j * rows; }
    const double* col(std::size_t j) const { return data.data() + j * rows; }
};

basis make_basis(std::size_t rows, std::size_t room, const char* what) {
    basis b;
    b.rows = rows;
    b.data = make_big_vector<double>(rows * room, what);
    return b;
}

// splitmix64 (Steele, Lea and Flood 2014) from a fixed seed: values in
// [-1, 1) for the start block and for the vectors that replace a block's
// dependent columns.
class generator {
public:
    double next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0;  // 2^52
    }
    void fill(double* v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) v[i] = next();
    }

private:
    std::uint64_t state_ = 0x5157A7E5EEDULL;
};

// Chunks of a vector of `len` elements: at least 512 each and at most
// about 256 of them.
std::size_t chunk_rows(std::size_t len) { return std::max<std::size_t>(512, (len + 255) / 256); }
std::size_t chunk_count(std::size_t len) { return len == 0 ? 0 : (len + chunk_rows(len) - 1) / chunk_rows(len); }

// sum of a[i] * b[i], i < n, with four accumulators (i mod 4), added as
// (s0 + s1) + (s2 + s3).
double dot(const double* a, const double* b, std::size_t n) {
    pair_d s01 = zero2(), s23 = zero2();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s01 = add_product(s01, load2(a + i), load2(b + i));
        s23 = add_product(s23, load2(a + i + 2), load2(b + i + 2));
    }
    double s0 = first(s01);
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + second(s01)) + (first(s23) + second(s23));
}

// dot(a, b) from the four accumulators of its first i elements, as dot()
// adds them.
void finish_dot(const double* lanes, const double* a, const double* b, std::size_t i, std::size_t n, double* out) {
    double s0 = lanes[0];
    for (; i < n; ++i) s0 += a[i] * b[i];
    *out = (s0 + lanes[1]) + (lanes[2] + lanes[3]);
}


// The four sums dot(a_i, b_l), i, l in {0, 1}, at once, each with its own
// four accumulators as dot() has them, so bit for bit dot()'s: out[2 l + i].
void dot2x2(const double* a0, const double* a1, const double* b0, const double* b1, std::size_t n, double* out) {
    if (simd.dot2x2_lanes != nullptr) {
        double lanes[16];
        const std::size_t i = simd.dot2x2_lanes(a0, a1, b0, b1, n, lanes);
        finish_dot(lanes, a0, b0, i, n, out);
        finish_dot(lanes + 4, a1, b0, i, n, out + 1);
        finish_dot(lanes + 8, a0, b1, i, n, out + 2);
        finish_dot(lanes + 12, a1, b1, i, n, out + 3);
        return;
    }
    // per sum: lanes 0, 1 and lanes 2, 3 (i mod 4)
    pair_d s[8] = {zero2(), zero2(), zero2(), zero2(), zero2(), zero2(), zero2(), zero2()};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const pair_d x0 = load2(a0 + i), x0h = load2(a0 + i + 2), x1 = load2(a1 + i), x1h = load2(a1 + i + 2);
        const pair_d y0 = load2(b0 + i), y0h = load2(b0 + i + 2), y1 = load2(b1 + i), y1h = load2(b1 + i + 2);
        s[0] = add_product(s[0], x0, y0);
        s[1] = add_product(s[1], x0h, y0h);
        s[2] = add_product(s[2], x1, y0);
        s[3] = add_product(s[3], x1h, y0h);
        s[4] = add_product(s[4], x0, y1);
        s[5] = add_product(s[5], x0h, y1h);
        s[6] = add_product(s[6], x1, y1);
        s[7] = add_product(s[7], x1h, y1h);
    }
    const double* as[4] = {a0, a1, a0, a1};
    const double* bs[4] = {b0, b0, b1, b1};
    for (int t = 0; t < 4; ++t) {
        const double lanes[4] = {first(s[2 * t]), second(s[2 * t]), first(s[2 * t + 1]), second(s[2 * t + 1])};
        finish_dot(lanes, as[t], bs[t], i, n, out + t);
    }
}

// y[r] += a[0] x0[r] + ... , one term after the other, for r in [r0, r1):
// each element adds the columns in order, four at a time per load of y.
void add_columns(double* y, const double* const* x, const double* a, std::size_t m, std::size_t r0, std::size_t r1) {
    if (simd.add_columns != nullptr) return simd.add_columns(y, x, a, m, r0, r1);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const double *x0 = x[i], *x1 = x[i + 1], *x2 = x[i + 2], *x3 = x[i + 3];
        const double a0 = a[i], a1 = a[i + 1], a2 = a[i + 2], a3 = a[i + 3];
        std::size_t r = r0;
        for (; r + 2 <= r1; r += 2) {
            pair_d v = load2(y + r);
            v = add_scaled(v, load2(x0 + r), a0);
            v = add_scaled(v, load2(x1 + r), a1);
            v = add_scaled(v, load2(x2 + r), a2);
            v = add_scaled(v, load2(x3 + r), a3);
            store2(y + r, v);
        }
        for (; r < r1; ++r) y[r] = (((y[r] + x0[r] * a0) + x1[r] * a1) + x2[r] * a2) + x3[r] * a3;
    }
    for (; i < m; ++i) {
        const double* xi = x[i];
        const double ai = a[i];
        std::size_t r = r0;
        for (; r + 2 <= r1; r += 2) store2(y + r, add_scaled(load2(y + r), load2(xi + r), ai));
        for (; r < r1; ++r) y[r] = y[r] + xi[r] * ai;
    }
}

// y[r] /= d for r in [r0, r1).
void divide(double* y, std::size_t r0, std::size_t r1, double d) {
    if (simd.divide != nullptr) return simd.divide(y, r0, r1, d);
    for (std::size_t r = r0; r < r1; ++r) y[r] /= d;
}

// A block of vectors, column-major: `cols` columns of `rows` values, column
// j at data + j * ld. The bases, the projected matrix and the coefficients
// travel between the solver's steps as these.
template <class T>
struct view_of {
    T* data = nullptr;
    std::size_t rows = 0, cols = 0, ld = 0;
    view_of() = default;
    view_of(T* d, std::size_t r, std::size_t c, std::size_t l) : data(d), rows(r), cols(c), ld(l) {}
    template <class U, class = typename std::enable_if<std::is_convertible<U*, T*>::value>::type>
    view_of(const view_of<U>& v) : data(v.data), rows(v.rows), cols(v.cols), ld(v.ld) {}
    T* col(std::size_t j) const { return data + j * ld; }
    // rows [r0, r0 + n) of every column
    view_of rows_at(std::size_t r0, std::size_t n) const { return view_of(data + r0, n, cols, ld); }
    // columns [j0, j0 + n)
    view_of cols_at(std::size_t j0, std::size_t n) const { return view_of(col(j0), rows, n, ld); }
};
using block = view_of<double>;
using cblock = view_of<const double>;

// `cols` columns of `rows` values, one after the other.
block columns(double* p, std::size_t rows, std::size_t cols) { return block(p, rows, cols, rows); }
cblock columns(const double* p, std::size_t rows, std::size_t cols) { return cblock(p, rows, cols, rows); }

// out (q.cols x p.cols) = t(Q) P, for Q and P of the same rows: cross()'s
// part for one chunk.
void cross_part(cblock q, cblock p, double* out) {
    const std::size_t nq = q.cols, k = p.cols, len = q.rows;
    const bool gram = q.data == p.data && q.ld == p.ld && nq == k;
    const std::size_t nq2 = nq - nq % 2, k2 = k - k % 2;
    for (std::size_t l = 0; l < k2; l += 2) {
        for (std::size_t i = 0; i < nq2; i += 2) {
            if (gram && i > l) break;
            double t[4];
            dot2x2(q.col(i), q.col(i + 1), p.col(l), p.col(l + 1), len, t);
            out[l * nq + i] = t[0];
            out[l * nq + i + 1] = t[1];
            out[(l + 1) * nq + i] = t[2];
            out[(l + 1) * nq + i + 1] = t[3];
        }
    }
    if (nq2 < nq) {  // Q's last column
        for (std::size_t l = gram ? nq2 : 0; l < k; ++l) out[l * nq + nq2] = dot(q.col(nq2), p.col(l), len);
    }
    if (k2 < k) {  // P's last column
        for (std::size_t i = 0; i < nq; ++i) out[k2 * nq + i] = dot(q.col(i), p.col(k2), len);
    }
    if (gram) {
        for (std::size_t l = 0; l < k; ++l) {
            for (std::size_t i = l + 1; i < nq; ++i) {
                if (i / 2 > l / 2) out[l * nq + i] = out[i * nq + l];
            }
        }
    }
}

// The dense products on the bases, chunk by chunk. Q and P are blocks of
// the same rows; coefficient matrices are dense (their rows one after the
// other).
class arithmetic {
public:
    explicit arithmetic(int threads) : threads_(threads) {}

    // c (q.cols x p.cols) = t(Q) P: every element is dot()'s, computed two
    // by two. For t(P) P each pair of columns is summed once (a product of
    // two doubles does not depend on their order).
    void cross(cblock q, cblock p, double* c) {
        chunk_sums(q.rows, q.cols * p.cols, c, [&](std::size_t r0, std::size_t len_c, double* out) {
            cross_part(q.rows_at(r0, len_c), p.rows_at(r0, len_c), out);
        });
    }

    // P *= f (an exact power of two; 1 leaves P as it is), then the sums
    // t(Q) P into c (q.cols x k) and t(P) P into g (k x k), as cross()
    // would: one sweep over P.
    void scale_and_cross(cblock q, block p, double f, double* c, double* g) {
        sweep_and_cross(q, p, c, g, [&](std::size_t r0, std::size_t r1) {
            if (f == 1.0) return;
            for (std::size_t l = 0; l < p.cols; ++l) {
                double* pl = p.col(l);
                for (std::size_t i = r0; i < r1; ++i) pl[i] *= f;
            }
        });
    }

    // P = (P - A a) inv(r) for a (A.cols x k) and r (k x k, upper
    // triangular with a positive diagonal): column l of the result is
    // (P[, l] - (A a)[, l] - r[0, l] result[, 0] - ... - r[l - 1, l]
    // result[, l - 1]) / r[l, l]. One sweep over P.
    void update(cblock a_cols, const double* a, const double* r, block p) {
        const triangular_update t(a_cols, a, r, p);
        const std::size_t work = p.rows * p.cols * (a_cols.cols + p.cols);
        each_chunk(p.rows, work, [&](std::size_t r0, std::size_t r1) { t(r0, r1); });
    }

    // update(), then the sums t(Q) P into c and t(P) P into g, in the same
    // sweep: each chunk is read from memory once for all of it.
    void update_and_cross(cblock a_cols, const double* a, const double* r, block p, cblock q, double* c, double* g) {
        const triangular_update t(a_cols, a, r, p);
        sweep_and_cross(q, p, c, g, [&](std::size_t r0, std::size_t r1) { t(r0, r1); });
    }

    // P -= Q c, each element subtracting Q's columns in order.
    void subtract(cblock q, const double* c, block p) { accumulate(q, c, p, -1.0); }

    // out = Q c, for an out that does not overlap Q.
    void product(cblock q, const double* c, block out) {
        for (std::size_t l = 0; l < out.cols; ++l) std::fill(out.col(l), out.col(l) + out.rows, 0.0);
        accumulate(q, c, out, 1.0);
    }

    // p[i] *= f for i < len; false when a result is not finite.
    bool scale(double* p, std::size_t len, double f) {
        const std::size_t cr = chunk_rows(len);
        std::vector<char> finite(chunk_count(len), 1);
        each_chunk(len, len, [&](std::size_t r0, std::size_t r1) {
            bool ok = true;
            for (std::size_t i = r0; i < r1; ++i) {
                p[i] *= f;
                ok = ok & static_cast<bool>(std::isfinite(p[i]));
            }
            finite[r0 / cr] = ok;
        });
        return std::find(finite.begin(), finite.end(), 0) == finite.end();
    }

    // The squared norms of P's columns.
    void norms2(cblock p, double* out) {
        chunk_sums(p.rows, p.cols, out, [&](std::size_t r0, std::size_t len_c, double* part) {
            for (std::size_t l = 0; l < p.cols; ++l) part[l] = dot(p.col(l) + r0, p.col(l) + r0, len_c);
        });
    }

private:
    // P = (P - A a) inv(r) on the rows [r0, r1) of every column (update()).
    class triangular_update {
    public:
        triangular_update(cblock a_cols, const double* a, const double* r, block p)
            : p_(p), r_(r), cols_a_(a_cols.cols), a_cols_(a_cols.cols), p_cols_(p.cols), neg_a_(a_cols.cols * p.cols),
              neg_r_(p.cols * p.cols) {
            for (std::size_t i = 0; i < a_cols.cols; ++i) a_cols_[i] = a_cols.col(i);
            for (std::size_t l = 0; l < p.cols; ++l) p_cols_[l] = p.col(l);
            for (std::size_t e = 0; e < neg_a_.size(); ++e) neg_a_[e] = -a[e];
            for (std::size_t e = 0; e < neg_r_.size(); ++e) neg_r_[e] = -r[e];
        }
        void operator()(std::size_t r0, std::size_t r1) const {
            const std::size_t k = p_.cols;
            for (std::size_t l = 0; l < k; ++l) {
                double* pl = p_.col(l);
                add_columns(pl, a_cols_.data(), neg_a_.data() + l * cols_a_, cols_a_, r0, r1);
                add_columns(pl, p_cols_.data(), neg_r_.data() + l * k, l, r0, r1);
                divide(pl, r0, r1, r_[l * k + l]);
            }
        }

    private:
        block p_;
        const double* r_;
        std::size_t cols_a_;
        std::vector<const double*> a_cols_, p_cols_;
        std::vector<double> neg_a_, neg_r_;
    };

    // One sweep over P: update(r0, r1) on each chunk, then that chunk's
    // parts of t(Q) P (into c) and t(P) P (into g).
    template <class Update>
    void sweep_and_cross(cblock q, block p, double* c, double* g, Update update) {
        const std::size_t nc = q.cols, k = p.cols;
        const std::size_t width = nc * k + k * k;
        std::vector<double> sums(width);
        chunk_sums(p.rows, width, sums.data(), [&](std::size_t r0, std::size_t len_c, double* out) {
            update(r0, r0 + len_c);
            const cblock pc = p.rows_at(r0, len_c);
            if (nc > 0) cross_part(q.rows_at(r0, len_c), pc, out);
            cross_part(pc, pc, out + nc * k);
        });
        std::copy(sums.begin(), sums.begin() + nc * k, c);
        std::copy(sums.begin() + nc * k, sums.end(), g);
    }

    // body(r0, r1) for the chunks of 0..len, shared between the threads in
    // runs of consecutive chunks (run_units()): the products also give each
    // thread a range of rows, so a thread mostly works on rows that its own
    // core has just written (interleaved chunks would make every other one
    // travel from the other core's cache).
    template <class Body>
    void each_chunk(std::size_t len, std::size_t work, Body body) {
        const std::size_t cr = chunk_rows(len), nc = chunk_count(len);
        auto unit = [&](int, std::uint64_t ch) { body(ch * cr, std::min<std::size_t>(len, ch * cr + cr)); };
        run_units(threads_for(threads_, work, nc), nc, unit);
    }

    // result[e], e < width: the sums over the chunks of 0..len, in chunk
    // order, of what part(r0, rows, out) writes to out[e] for its chunk.
    template <class Part>
    void chunk_sums(std::size_t len, std::size_t width, double* result, Part part) {
        const std::size_t cr = chunk_rows(len), nc = chunk_count(len);
        if (width == 0) return;
        if (nc == 0) {
            std::fill(result, result + width, 0.0);
            return;
        }
        fill_vector(partial_, nc * width, "the solver's partial sums");
        each_chunk(len, len * width, [&](std::size_t r0, std::size_t r1) {
            part(r0, r1 - r0, partial_.data() + (r0 / cr) * width);
        });
        for (std::size_t e = 0; e < width; ++e) {
            double s = partial_[e];
            for (std::size_t ch = 1; ch < nc; ++ch) s += partial_[ch * width + e];
            result[e] = s;
        }
    }

    // P += sign Q c, column by column.
    void accumulate(cblock q, const double* c, block p, double sign) {
        const std::size_t nq = q.cols, k = p.cols;
        std::vector<const double*> cols(nq);
        std::vector<double> a(nq * k);
        for (std::size_t i = 0; i < nq; ++i) cols[i] = q.col(i);
        for (std::size_t e = 0; e < nq * k; ++e) a[e] = sign * c[e];
        each_chunk(p.rows, p.rows * nq * k, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t l = 0; l < k; ++l) add_columns(p.col(l), cols.data(), a.data() + l * nq, nq, r0, r1);
        });
    }

    int threads_;
    std::vector<double> partial_;
};

// The solver's state and steps.
class solver {
public:
    solver(linear_map& m, const block_svd_options& opt)
        : m_(m), opt_(opt), rows_(m.rows()), cols_(m.cols()), math_(opt.threads) {}

    void run(block_svd_result& out);

private:
    // Makes P's columns orthogonal to Q's, adding the coefficients to c
    // (Q.cols x P.cols); a second projection follows when `twice`, or when
    // a column lost more than half its norm.
    void project(cblock q, block p, block c, bool twice);
    // Makes P's k columns orthonormal and orthogonal to Q's orthonormal
    // columns: P = Q c + P' r, adding c to `c` (Q.cols x k; unused when Q
    // has no columns) and writing r (k x k), upper triangular. A column
    // that is numerically in the span of Q and those before it is replaced
    // by a generator's vector made orthogonal to them, with 0 on r's
    // diagonal. Gives the number of columns replaced. A product of the map
    // comes unscaled, with its `scale` (scale_of()): P is multiplied by it
    // in the first sweep over it.
    std::size_t orthonormalise(cblock q, block p, block c, block r, bool twice, double scale = 1.0);
    // orthonormalise() the careful way, for a P that is already
    // Q c_done + P r_done (c_done zero and r_done the identity when P is as
    // given).
    std::size_t orthonormalise_carefully(cblock q, block p, const std::vector<double>& c_done,
                                         const std::vector<double>& r_done, block c, block r);
    std::size_t orthonormalise_columns(cblock q, block p, block r);
    double scale_of(const double* p, std::size_t n);
    void scale_product(double* p, std::size_t n);
    void unscale(const double* s, std::size_t k, block_svd_result& out) const;
    std::size_t look_every(std::size_t cu, std::size_t bb) const;
    std::size_t next_look(std::size_t cu, std::size_t bb, double worst, std::size_t step);
    bool triangular_factor(std::vector<double>& r);
    std::vector<double> formed_by_products();
    void dense(block_svd_result& out);
    // run()'s steps
    struct iteration;
    bool start(iteration& it);
    void extend_left(iteration& it);
    void extend_right(iteration& it);
    bool check_ritz(iteration& it, block_svd_result& out);
    void restart(iteration& it, block_svd_result& out);
    void finish(iteration& it, block_svd_result& out);
    void report(const block_svd_result& out) const;

    linear_map& m_;
    const block_svd_options& opt_;
    std::size_t rows_, cols_;
    arithmetic math_;
    generator gen_;
    double inv_alpha_ = 0.0;  // 0 until the first product
    double alpha_ = 1.0;
    std::size_t passes_ = 0;
    double last_worst_ = 0.0;  // at the last look, and the step it followed
    std::size_t last_step_ = 0;
};

// Steps from one look for convergence to the next. A look decomposes the
// cu x cu projected matrix, which costs about 8 cu^3 / (work bb) times a
// step's two products with bb vectors (the measured ratio is in
// bench/results/notes.md, "Looks for convergence"): on a small matrix with
// a large basis the decompositions would cost several times the products. Looking once in as many steps as one
// look costs keeps both the looks and the steps run past convergence
// within that cost. It depends on the sizes alone, so the steps taken (and
// the bits) do not depend on the machine or the threads.
std::size_t solver::look_every(std::size_t cu, std::size_t bb) const {
    const double work = m_.product_work();
    if (!(work > 0.0)) return 1;
    const double c = static_cast<double>(cu);
    const double ratio = 8.0 * c * c * c / (work * static_cast<double>(bb));
    return ratio < 2.0 ? 1 : static_cast<std::size_t>(std::min(ratio, 64.0));
}

// Steps from this look for convergence to the next, given the largest
// residual over its bound now (`worst`, 0 before there are rank Ritz
// values): at least look_every(), and while the residuals fall steadily,
// half the steps the last two looks predict are still needed, up to 8 (the
// map is told the whole prediction). A look costs a decomposition, and
// looking late runs the steps in between past convergence: both stay
// small. Like look_every(), it depends on numbers that are the same bits
// for every thread count.
std::size_t solver::next_look(std::size_t cu, std::size_t bb, double worst, std::size_t step) {
    std::size_t wait = look_every(cu, bb);
    if (worst > 1.0 && last_worst_ > worst && step > last_step_) {
        const double per_step = std::log(last_worst_ / worst) / static_cast<double>(step - last_step_);
        m_.expect_steps(std::log(worst) / per_step);
        const double half = 0.5 * std::log(worst) / per_step;
        if (half >= 1.0) wait = std::max(wait, static_cast<std::size_t>(std::min(half, 8.0)));
    }
    last_worst_ = worst;
    last_step_ = step;
    return wait;
}

// The factor that scales the map's products: 1 / alpha, a power of two
// near the largest entry of the first product p (n values), which must be
// finite.
double solver::scale_of(const double* p, std::size_t n) {
    if (inv_alpha_ == 0.0) {
        alpha_ = power_above(p, n);
        inv_alpha_ = 1.0 / alpha_;
    }
    return inv_alpha_;
}

void solver::scale_product(double* p, std::size_t n) {
    if (!math_.scale(p, n, scale_of(p, n))) throw std::runtime_error("a product of the matrix is not finite");
}

// The singular values of the map from those of the scaled one.
void solver::unscale(const double* s, std::size_t k, block_svd_result& out) const {
    out.d.assign(k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        out.d[i] = s[i] * alpha_;
        if (!std::isfinite(out.d[i])) {
            throw std::runtime_error("the singular values are too large for double precision");
        }
    }
}

void solver::project(cblock q, block p, block c, bool twice) {
    const std::size_t nq = q.cols, k = p.cols;
    if (nq == 0 || k == 0) return;
    std::vector<double> coef(nq * k), after(k);
    for (int pass = 0; pass < 2; ++pass) {
        math_.cross(q, p, coef.data());
        math_.subtract(q, coef.data(), p);
        for (std::size_t l = 0; l < k; ++l) {
            for (std::size_t i = 0; i < nq; ++i) c.col(l)[i] += coef[l * nq + i];
        }
        if (pass == 0 && !twice) {
            // A column that lost more than half its norm is projected
            // again; its norm before is that after plus its coefficients'.
            math_.norms2(p, after.data());
            bool again = false;
            for (std::size_t l = 0; l < k; ++l) {
                double removed = 0.0;
                for (std::size_t i = 0; i < nq; ++i) removed += coef[l * nq + i] * coef[l * nq + i];
                again = again || after[l] < 0.25 * (after[l] + removed);
            }
            if (!again) break;
        }
    }
}

// The upper triangular r (k x k) with t(r) r = g, or false when a pivot
// is at most 1e-10 of its column's squared norm (a column nearly in the
// span of those before it).
bool cholesky(const std::vector<double>& g, std::size_t k, std::vector<double>& r) {
    r.assign(k * k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
            double s = g[j * k + i];
            for (std::size_t m = 0; m < i; ++m) s -= r[i * k + m] * r[j * k + m];
            if (i < j) {
                r[j * k + i] = s / r[i * k + i];
            } else {
                if (!(s > 1e-10 * g[j * k + j])) return false;
                r[j * k + j] = std::sqrt(s);
            }
        }
    }
    return true;
}

// out (k x k) = a b for upper triangular a and b (k x k, dense).
void upper_product(const double* a, const double* b, block out) {
    const std::size_t k = out.cols;
    for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < k; ++i) {
            double s = 0.0;
            for (std::size_t m = i; m <= j; ++m) s += a[m * k + i] * b[j * k + m];
            out.col(j)[i] = i <= j ? s : 0.0;
        }
    }
}

// The upper triangular r with t(r) r = g - t(c) c (the Gram matrix of a
// block whose products with an orthonormal Q are c, nq x k, after its part
// in Q's span is taken out), or false when a column would keep less than
// 1e-8 of its squared norm (the difference would lose too many digits) or
// cholesky() fails. `lost_half` tells whether a column keeps less than a
// quarter of it.
bool projected_cholesky(const std::vector<double>& g, const std::vector<double>& c, std::size_t nq, std::size_t k,
                        std::vector<double>& r, bool& lost_half) {
    std::vector<double> h(g);
    lost_half = false;
    for (std::size_t l = 0; l < k; ++l) {
        for (std::size_t m = 0; m < k; ++m) {
            double s = 0.0;
            for (std::size_t i = 0; i < nq; ++i) s += c[l * nq + i] * c[m * nq + i];
            h[m * k + l] -= s;
        }
        if (!(h[l * k + l] > 1e-8 * g[l * k + l])) return false;
        lost_half = lost_half || h[l * k + l] < 0.25 * g[l * k + l];
    }
    return cholesky(h, k, r);
}

// Whether the first round of Cholesky QR is enough for a block P = Q c + P' r
// (c nq x k, r k x k upper triangular). P' loses orthogonality of its own
// as eps times the square of r's condition number, and whatever Q lacks of
// orthonormality comes through into P' multiplied by up to |c|^2 /
// sigma_min(r)^2. With the condition at most 4 and that factor at most 1/4,
// the errors shrink from one block to the next instead of compounding: on
// a wide Poisson matrix the factor stays near 60 for many steps, and one
// round there lost all orthogonality within ten.
bool one_round_enough(const std::vector<double>& c, const std::vector<double>& r, std::size_t k) {
    std::vector<double> s;
    if (k == 0 || !singular_values(r.data(), k, k, s) || !(s[k - 1] > 0.0)) return false;
    double c2 = 0.0;
    for (const double v : c) c2 += v * v;
    const double lo2 = s[k - 1] * s[k - 1];
    return s[0] <= 4.0 * s[k - 1] && c2 <= 0.25 * lo2;
}

// The factors of P = Q a + (Q b + P' rb) ra, for two rounds of
// orthonormalisation (a and b nq x k; ra and rb k x k upper triangular,
// all dense): c (nq x k) gets a + b ra added, and r (k x k) becomes rb ra.
// A round that did not happen is a zero b or a and an identity rb or ra,
// which change no bit.
void compose(block c, block r, const double* a, const double* b, const double* ra, const double* rb, std::size_t nq) {
    const std::size_t k = r.cols;
    for (std::size_t l = 0; l < k; ++l) {
        for (std::size_t i = 0; i < nq; ++i) {
            double s = a[l * nq + i];
            for (std::size_t m = 0; m <= l; ++m) s += b[m * nq + i] * ra[l * k + m];
            c.col(l)[i] += s;
        }
    }
    upper_product(rb, ra, r);
}

std::vector<double> identity(std::size_t k) {
    std::vector<double> e(k * k, 0.0);
    for (std::size_t l = 0; l < k; ++l) e[l * k + l] = 1.0;
    return e;
}

std::size_t solver::orthonormalise(cblock q, block p, block c, block r, bool twice, double scale) {
    const std::size_t nq = q.cols, k = p.cols;
    if (k == 0) return 0;
    // Block Gram-Schmidt with Cholesky QR, twice: each round takes t(Q) P
    // and t(P) P, then P = (P - Q c) inv(r), with r from t(P) P - t(c) c.
    // The second round's products are summed in the sweep of the first's
    // update, so P is read three times in all. The second round projects
    // on Q again when `twice` or when a column lost more than half its norm
    // to Q in the first. Without `twice`, a block for which
    // one_round_enough() needs no second round: P is read twice. A block
    // too close to dependent on Q or on itself for it goes the careful way.
    std::vector<double> c1(nq * k), c2, g(k * k), r1, r2;
    bool lost_half = false;
    math_.scale_and_cross(q, p, scale, c1.data(), g.data());
    // a value of P that is not finite makes its squared norm so
    for (std::size_t l = 0; l < k; ++l) {
        if (!std::isfinite(g[l * k + l])) throw std::runtime_error("a product of the matrix is not finite");
    }
    if (!projected_cholesky(g, c1, nq, k, r1, lost_half)) {
        return orthonormalise_carefully(q, p, std::vector<double>(nq * k, 0.0), identity(k), c, r);
    }
    if (!twice && !lost_half && one_round_enough(c1, r1, k)) {
        // P = (P - Q c1) inv(r1), in one more sweep
        math_.update(q, c1.data(), r1.data(), p);
        c2.assign(nq * k, 0.0);
        r2 = identity(k);
    } else {
        const std::size_t nq2 = twice || lost_half ? nq : 0;
        c2.assign(nq2 * k, 0.0);
        math_.update_and_cross(q, c1.data(), r1.data(), p, q.cols_at(0, nq2), c2.data(), g.data());
        if (!projected_cholesky(g, c2, nq2, k, r2, lost_half)) {
            return orthonormalise_carefully(q, p, c1, r1, c, r);
        }
        math_.update(q.cols_at(0, nq2), c2.data(), r2.data(), p);
        c2.resize(nq * k, 0.0);  // zero where the second round did not project
    }
    // P = Q c1 + (Q c2 + P' r2) r1
    compose(c, r, c1.data(), c2.data(), r1.data(), r2.data(), nq);
    return 0;
}

std::size_t solver::orthonormalise_carefully(cblock q, block p, const std::vector<double>& c_done,
                                             const std::vector<double>& r_done, block c, block r) {
    const std::size_t nq = q.cols, k = p.cols;
    std::vector<double> c_now(nq * k), r_now(k * k);
    project(q, p, columns(c_now.data(), nq, k), true);
    const std::size_t replaced = orthonormalise_columns(q, p, columns(r_now.data(), k, k));
    // P = Q c_done + (Q c_now + P' r_now) r_done
    compose(c, r, c_done.data(), c_now.data(), r_done.data(), r_now.data(), nq);
    return replaced;
}

std::size_t solver::orthonormalise_columns(cblock q, block p, block r) {
    const std::size_t nq = q.cols, k = p.cols, len = p.rows;
    std::size_t replaced = 0;
    std::vector<double> scratch(k);
    for (std::size_t l = 0; l < k; ++l) {
        const block pl = p.cols_at(l, 1);
        double* rl = r.col(l);
        std::fill(rl, rl + k, 0.0);
        double n0;
        math_.norms2(pl, &n0);
        project(p.cols_at(0, l), pl, r.cols_at(l, 1), true);
        double n1;
        math_.norms2(pl, &n1);
        if (n1 > 0.0 && n1 > 1e-26 * n0) {
            const double nrm = std::sqrt(n1);
            rl[l] = nrm;
            const double inv = 1.0 / nrm;
            for (std::size_t i = 0; i < len; ++i) pl.data[i] *= inv;
            continue;
        }
        // Dependent on the columns before it: a fresh direction instead.
        ++replaced;
        for (int attempt = 0;; ++attempt) {
            if (attempt == 8) throw std::runtime_error("the solver could not extend its basis");
            gen_.fill(pl.data, len);
            std::fill(scratch.begin(), scratch.end(), 0.0);
            std::vector<double> dropped(std::max<std::size_t>(nq, 1));
            project(q, pl, columns(dropped.data(), nq, 1), true);
            project(p.cols_at(0, l), pl, columns(scratch.data(), k, 1), true);
            math_.norms2(pl, &n1);
            if (n1 > 0.01) break;
        }
        const double inv = 1.0 / std::sqrt(n1);
        for (std::size_t i = 0; i < len; ++i) pl.data[i] *= inv;
    }
    return replaced;
}

// The triangular factor R of M = Q R (cols x cols, upper, column-major),
// from panels of M's rows: each panel is stacked under the R so far and
// factored again (a tall-skinny QR), so that memory stays a panel and R
// whatever the rows, and the singular values of R are M's to working
// accuracy, small ones included. False where the map gives no rows.
bool solver::triangular_factor(std::vector<double>& r) {
    const std::size_t c = cols_;
    const std::size_t rows = std::max<std::size_t>(4096, 4 * c);
    std::vector<double> panel = make_vector<double>(rows * c, "a panel of the scaled matrix");
    std::vector<double> stack = make_vector<double>((rows + c) * c, "the stacked factor");
    std::vector<double> tau = make_vector<double>(c, "the factor's reflections");
    r.assign(c * c, 0.0);
    double query = 0.0;
    const int nc = static_cast<int>(c);
    qr_in_place(static_cast<int>(rows + c), nc, stack.data(), static_cast<int>(rows + c), tau.data(), &query, -1);
    std::vector<double> work = make_vector<double>(std::max<std::size_t>(1, static_cast<std::size_t>(query)),
                                                   "the factor's workspace");
    const int lwork = static_cast<int>(work.size());
    for (std::size_t first = 0; first < rows_; first += rows) {
        if (opt_.progress != nullptr) opt_.progress(opt_.progress_data, 0, 0, 0);
        const std::size_t count = std::min(rows, rows_ - first);
        if (!m_.rows_of(first, count, panel.data())) return false;
        scale_product(panel.data(), count * c);
        const std::size_t h = c + count;
        for (std::size_t j = 0; j < c; ++j) {
            double* col = stack.data() + j * h;
            std::copy(r.data() + j * c, r.data() + (j + 1) * c, col);
            std::copy(panel.data() + j * count, panel.data() + (j + 1) * count, col + c);
        }
        const int ld = static_cast<int>(h);
        if (qr_in_place(ld, nc, stack.data(), ld, tau.data(), work.data(), lwork) != 0) {
            throw std::runtime_error("the QR factorisation of a panel failed");
        }
        for (std::size_t j = 0; j < c; ++j) {
            for (std::size_t i = 0; i < c; ++i) r[j * c + i] = i <= j ? stack[j * h + i] : 0.0;
        }
    }
    ++passes_;  // the panels read x once in all
    return true;
}

// A problem whose shorter side (its columns here) fits the basis is solved
// whole: from the triangular factor of M where the map gives its rows,
// else from M itself, formed by products with the identity, a block at a
// time (a map known by its products only).
void solver::dense(block_svd_result& out) {
    const std::size_t k = opt_.rank;
    dense_matrix left, right;
    std::vector<double> s;
    std::vector<double> r;
    if (triangular_factor(r)) {
        if (!full_svd(r.data(), cols_, cols_, left, s, right)) {
            throw std::runtime_error("the singular value decomposition of the triangular factor failed");
        }
    } else {
        std::vector<double> full = formed_by_products();
        if (!right_svd(full.data(), rows_, cols_, s, right)) {
            throw std::runtime_error("the dense singular value decomposition failed");
        }
    }
    unscale(s.data(), k, out);
    out.right = make_vector<double>(cols_ * k, "the right singular vectors");
    for (std::size_t i = 0; i < k; ++i) std::copy(right.col(i), right.col(i) + cols_, out.right.data() + i * cols_);
    out.converged = k;
}

// M itself, scaled, from its products with the identity a block at a time.
std::vector<double> solver::formed_by_products() {
    const std::size_t b = std::max<std::size_t>(1, opt_.block);
    std::vector<double> full = make_vector<double>(rows_ * cols_, "the dense copy of the scaled matrix");
    std::vector<double> eye = make_vector<double>(cols_ * b, "the solver's basis");
    for (std::size_t j0 = 0; j0 < cols_; j0 += b) {
        if (opt_.progress != nullptr) opt_.progress(opt_.progress_data, 0, 0, 0);
        const std::size_t w = std::min(b, cols_ - j0);
        std::fill(eye.begin(), eye.end(), 0.0);
        for (std::size_t l = 0; l < w; ++l) eye[l * cols_ + j0 + l] = 1.0;
        double* dst = full.data() + j0 * rows_;
        m_.times(eye.data(), w, dst);
        ++passes_;
        scale_product(dst, rows_ * w);
    }
    return full;
}

// The iteration's state: the right basis V (kept orthonormal in full), the
// left block before (or the kept vectors after a restart) against which
// the next left block is made orthogonal, the projected matrix B (cu x cu
// of mb x mb used) with t(M) U[, last block] = V coef + V[, pending] last_r,
// and the last decomposition of B, x diag(s) t(y).
struct solver::iteration {
    std::size_t b = 0, mb = 0, keep_max = 0;
    basis v;
    big_vector<double> prev, cur;
    std::size_t n_prev = 0;
    std::vector<double> bm, last_r, coef;
    std::size_t cu = 0, cv = 0;
    std::size_t last0 = 0;  // the first column of the last left block
    dense_matrix x_ritz, y_ritz;
    std::vector<double> s_ritz;
    std::size_t look_at = 0;  // the step after which to look for convergence next
    std::size_t pending() const { return cv - cu; }
    bool full() const { return cu + b > mb; }
};

void solver::run(block_svd_result& out) {
    out = block_svd_result();
    if (opt_.rank == 0) return;
    iteration it;
    if (!start(it)) {
        dense(out);
        out.passes = passes_;
        return;
    }
    for (;;) {
        extend_left(it);
        extend_right(it);
        ++out.steps;
        // B is decomposed at a restart; otherwise only once the next look
        // is due (see next_look()).
        if (it.full() || out.steps >= it.look_at) {
            const bool done = check_ritz(it, out);
            report(out);
            if (done || (it.full() && out.restarts >= opt_.max_restarts)) break;
            if (it.full()) restart(it, out);
        } else {
            report(out);
        }
    }
    finish(it, out);
}

// The sizes, the bases and the start block; false for a problem whose
// shorter side the basis would span, which is solved whole. Otherwise the
// right basis never fills the space, so that a fresh direction is always
// there.
bool solver::start(iteration& it) {
    const std::size_t k = opt_.rank;
    it.b = std::max<std::size_t>(1, std::min(opt_.block, cols_));
    it.mb = std::min(std::max(opt_.basis, k + it.b), cols_ > it.b + 1 ? cols_ - it.b - 1 : 0);
    if (it.mb < k + it.b || cols_ <= opt_.basis + it.b) return false;
    it.v = make_basis(cols_, it.mb + it.b, "the solver's right basis");
    // At a restart: 2 k + b + 2 vectors, rounded up to a multiple of 8 (the
    // block kernels' group of vectors, so that the restart's product costs
    // no more than with the extra ones left out).
    it.keep_max = std::max(k, std::min(it.mb - it.b, (2 * k + it.b + 2 + 7) / 8 * 8));
    const std::size_t left = rows_ * std::max(it.keep_max, it.b);
    it.prev = make_big_vector<double>(left, "the solver's left blocks");
    it.cur = make_big_vector<double>(left, "the solver's left blocks");
    it.bm = make_vector<double>(it.mb * it.mb, "the projected matrix");
    it.cv = it.b;
    if (opt_.start != nullptr) {
        std::copy(opt_.start, opt_.start + cols_ * it.b, it.v.col(0));
    } else {
        gen_.fill(it.v.col(0), cols_ * it.b);
    }
    std::vector<double> r(it.b * it.b);
    orthonormalise(columns(static_cast<const double*>(nullptr), cols_, 0), columns(it.v.col(0), cols_, it.b), block(),
                   columns(r.data(), it.b, it.b), false);
    return true;
}

// Left block: P = M V[, pending], made orthogonal to the block before; its
// coefficients go into column block cu of B.
void solver::extend_left(iteration& it) {
    const std::size_t bb = it.pending();
    double* pu = it.cur.data();
    m_.times(it.v.col(it.cu), bb, pu);
    ++passes_;
    const double su = scale_of(pu, rows_ * bb);
    double* bcol = it.bm.data() + it.cu * it.mb;
    for (std::size_t l = 0; l < bb; ++l) std::fill(bcol + l * it.mb, bcol + l * it.mb + it.cu + bb, 0.0);
    // B's column block cu: the coefficients on the block before, then r
    const block on_prev(bcol + (it.cu - it.n_prev), it.n_prev, bb, it.mb), r(bcol + it.cu, bb, bb, it.mb);
    orthonormalise(columns(it.prev.data(), rows_, it.n_prev), columns(pu, rows_, bb), on_prev, r, false, su);
    it.last0 = it.cu;
    it.cu += bb;
}

// Right block: W = t(M) U[, new], made orthogonal to all of V.
void solver::extend_right(iteration& it) {
    const std::size_t bb = it.cu - it.last0;
    double* pv = it.v.col(it.cv);
    m_.trans_times(it.cur.data(), bb, pv);
    ++passes_;
    fill_vector(it.coef, it.cv * bb, "the solver's coefficients");
    fill_vector(it.last_r, bb * bb, "the solver's coefficients");
    orthonormalise(columns(it.v.col(0), cols_, it.cv), columns(pv, cols_, bb), columns(it.coef.data(), it.cv, bb),
                   columns(it.last_r.data(), bb, bb), true, inv_alpha_);
    it.cv += bb;
    std::swap(it.prev, it.cur);
    it.n_prev = bb;
}

// Ritz values and residuals: M (V y) = U (B y) = U x s, and
// t(M) U x - V y s = V[, pending] last_r x[last block]. Counts the
// converged triplets, sets the next look, and says whether all are there.
bool solver::check_ritz(iteration& it, block_svd_result& out) {
    const std::size_t k = opt_.rank, cu = it.cu, bb = cu - it.last0;
    std::vector<double> bcopy(cu * cu);
    for (std::size_t j = 0; j < cu; ++j) {
        std::copy(it.bm.data() + j * it.mb, it.bm.data() + j * it.mb + cu, bcopy.data() + j * cu);
    }
    if (!full_svd(bcopy.data(), cu, cu, it.x_ritz, it.s_ritz, it.y_ritz)) {
        throw std::runtime_error("the singular value decomposition of the projected matrix failed");
    }
    std::size_t converged = 0;
    double worst = 0.0;  // the largest residual over its bound
    const double floor = zero_floor * it.s_ritz[0];
    for (std::size_t i = 0; i < std::min(k, cu); ++i) {
        double r2 = 0.0;
        for (std::size_t row = 0; row < bb; ++row) {
            double t = 0.0;
            // last_r is upper triangular, column-major
            for (std::size_t col = row; col < bb; ++col) t += it.last_r[col * bb + row] * it.x_ritz(it.last0 + col, i);
            r2 += t * t;
        }
        // a zero map: every residual is zero too, and every value converged
        const double bound = std::max(opt_.tol * it.s_ritz[i], floor);
        const double ratio = bound > 0.0 ? std::sqrt(r2) / bound : (r2 == 0.0 ? 0.0 : HUGE_VAL);
        if (ratio <= 1.0) ++converged;
        if (!(ratio <= worst)) worst = ratio;
    }
    out.converged = cu >= k ? converged : 0;
    it.look_at = out.steps + next_look(cu, bb, cu >= k ? worst : 0.0, out.steps);
    return cu >= k && converged == k;
}

// Thick restart: V' = [V y (leading keep), V[, pending]]. The kept left
// vectors are formed anew, M V y = q r, so that M V' = U' B holds exactly
// again with B starting as r.
void solver::restart(iteration& it, block_svd_result& out) {
    const std::size_t bb = it.pending();
    const std::size_t keep = std::min(it.cu, it.keep_max);
    big_vector<double>& tmp = it.cur;  // free until the next step
    math_.product(columns(it.v.col(0), cols_, it.cu), it.y_ritz.data.data(), columns(tmp.data(), cols_, keep));
    std::copy(it.v.col(it.cu), it.v.col(it.cu) + cols_ * bb, it.v.col(keep));
    std::copy(tmp.data(), tmp.data() + cols_ * keep, it.v.col(0));
    m_.times(it.v.col(0), keep, it.prev.data());
    ++passes_;
    std::fill(it.bm.begin(), it.bm.end(), 0.0);
    std::vector<double> ru(keep * keep);
    const cblock none = columns(static_cast<const double*>(nullptr), rows_, 0);
    orthonormalise(none, columns(it.prev.data(), rows_, keep), block(), columns(ru.data(), keep, keep), false,
                   inv_alpha_);
    for (std::size_t j = 0; j < keep; ++j) {
        std::copy(ru.data() + j * keep, ru.data() + (j + 1) * keep, it.bm.data() + j * it.mb);
    }
    it.n_prev = keep;
    it.cu = keep;
    it.cv = keep + bb;
    ++out.restarts;
}

// The singular values, unscaled, and the right vectors V y.
void solver::finish(iteration& it, block_svd_result& out) {
    const std::size_t k = opt_.rank;
    unscale(it.s_ritz.data(), k, out);
    out.right = make_vector<double>(cols_ * k, "the right singular vectors");
    math_.product(columns(it.v.col(0), cols_, it.cu), it.y_ritz.data.data(), columns(out.right.data(), cols_, k));
    out.passes = passes_;
}

void solver::report(const block_svd_result& out) const {
    if (opt_.progress != nullptr) opt_.progress(opt_.progress_data, out.steps, out.restarts, out.converged);
}

// The values of d (decreasing) at most zero_floor d[0], set to 0.
void floor_to_zero(std::vector<double>& d) {
    if (d.empty()) return;
    const double floor = d[0] * zero_floor;
    for (double& v : d) {
        if (v <= floor) v = 0.0;
    }
}

// t(M) as a linear map.
class transposed : public linear_map {
public:
    explicit transposed(linear_map& m) : m_(m) {}
    std::size_t rows() const override { return m_.cols(); }
    std::size_t cols() const override { return m_.rows(); }
    void times(const double* v, std::size_t k, double* out) override { m_.trans_times(v, k, out); }
    void trans_times(const double* u, std::size_t k, double* out) override { m_.times(u, k, out); }
    double product_work() const override { return m_.product_work(); }
    void expect_steps(double steps) override { m_.expect_steps(steps); }
    bool rows_of(std::size_t first, std::size_t count, double* out) override { return m_.cols_of(first, count, out); }
    bool cols_of(std::size_t first, std::size_t count, double* out) override { return m_.rows_of(first, count, out); }

private:
    linear_map& m_;
};

// The right vectors of a wide M from its left ones U in out.right: one more
// product, t(M) U = V diag(d).
void right_from_left(linear_map& m, std::size_t k, block_svd_result& out) {
    std::vector<double> b = make_vector<double>(m.cols() * k, "the right singular vectors");
    m.trans_times(out.right.data(), k, b.data());
    ++out.passes;
    orthonormal_rotation(b.data(), m.cols(), k, out.d.data());
    out.right = std::move(b);
}

}  // namespace

double power_above(const double* v, std::size_t n) {
    double amax = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(v[i]);
        if (!(a <= amax)) amax = a;  // NaN propagates
    }
    if (!std::isfinite(amax)) throw std::runtime_error("a product of the matrix is not finite");
    int e = 0;
    if (amax > 0.0) std::frexp(amax, &e);
    // amax < 2^e; a scale of 2^1024 or 2^-1023 would not be exact
    return std::ldexp(1.0, std::min(std::max(e, -1022), 1023));
}

double linear_map::times_and_back(const double* v, std::size_t k, double* u, double* w) {
    times(v, k, u);
    const std::size_t n = rows() * k;
    const double alpha = power_above(u, n), inv = 1.0 / alpha;
    for (std::size_t i = 0; i < n; ++i) u[i] *= inv;
    trans_times(u, k, w);
    const std::size_t m = cols() * k;
    for (std::size_t i = 0; i < m; ++i) w[i] *= inv;
    return alpha;
}

void block_svd(linear_map& m, const block_svd_options& opt, block_svd_result& out) {
    const bool wide = m.rows() < m.cols();
    transposed t(m);
    solver(wide ? static_cast<linear_map&>(t) : m, opt).run(out);
    floor_to_zero(out.d);
    if (out.converged < opt.rank) {
        out.right.clear();
        return;
    }
    if (wide) right_from_left(m, opt.rank, out);
}

}  // namespace quorvend
