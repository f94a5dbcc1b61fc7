/*
 * Wraps LAPACK's dense decompositions for column-major matrices held in vectors. The SVD and
 * eigenvalue entry points turn away values that are not finite, settle the workspace, call LAPACK
 * and report failure as false, leaving the outputs unfit for use. full_svd goes through two
 * helpers in turn, gesdd and then gesvd, while singular_values uses just the first and right_svd
 * just the second. LAPACK returns right vectors as rows, so they are transposed before they are
 * handed back.
 */
#include "small_svd.h"

#include "fortran.h"

#include <algorithm>
#include <cmath>

#include "memory.h"

namespace quorvend {

namespace {

bool all_finite(const double* a, std::size_t len) {
    for (std::size_t e = 0; e < len; ++e) {
        if (!std::isfinite(a[e])) return false;
    }
    return true;
}

// The transpose of the r x c matrix t.
void transpose_into(const std::vector<double>& t, std::size_t r, std::size_t c, dense_matrix& out) {
    // Element (i, j) moves from j * r + i to i * c + j. For a 2 x 3 matrix, element (0, 2) goes
    // from index 4 to index 2.
    out.resize(c, r);
    for (std::size_t j = 0; j < c; ++j) {
        for (std::size_t i = 0; i < r; ++i) out.data[i * c + j] = t[j * r + i];
    }
}

// The workspace: LAPACK's own suggestion for matrices of 1024 elements or
// more, never below the documented minimum; small matrices take the
// minimum. A decomposition's bits can depend on it, so it is fixed here.
int workspace(std::size_t elements, double suggested, int minimum) {
    // The bound is on the element count: 32 x 32 = 1024 uses the suggestion, 31 x 33 = 1023 the
    // minimum. Below the bound callers skip the query and suggested is just 0.
    return elements >= 1024 ? std::max(static_cast<int>(suggested), minimum) : minimum;
}

// dgesdd on a copy of a: jobz 'N' (values) or 'A' (all vectors).
bool gesdd(char jobz, const double* a, std::size_t m, std::size_t n, std::vector<double>& s, std::vector<double>& u,
           std::vector<double>& vt) {
    const int im = static_cast<int>(m), in = static_cast<int>(n);
    const int mn = std::min(im, in), mx = std::max(im, in);
    // dgesdd destroys its input. Working on a copy keeps a intact for full_svd's second attempt.
    std::vector<double> copy(a, a + m * n);
    const bool vectors = jobz == 'A';
    // Without vectors u and vt are not referenced, but LAPACK still demands leading dimensions of
    // at least 1.
    const int ldu = vectors ? im : 1, ldvt = vectors ? in : 1;
    u.assign(vectors ? m * m : 1, 0.0);
    vt.assign(vectors ? n * n : 1, 0.0);
    s.assign(static_cast<std::size_t>(mn), 0.0);
    // For a 10 x 4 matrix, mn = 4 and mx = 10: with vectors the larger of 48 + 80 and 64 + 24 +
    // 10, so 128; values alone need 12 + 28 = 40.
    const int minimum = vectors ? std::max(3 * mn * mn + std::max(mx, 4 * mn * mn + 4 * mn), 4 * mn * mn + 6 * mn + mx)
                                : 3 * mn + std::max(mx, 7 * mn);
    std::vector<int> iwork(static_cast<std::size_t>(8 * mn));
    int info = 0, lwork = -1;
    double query[2] = {0.0, 0.0};
    // With lwork = -1 LAPACK only writes the size it would like into query and leaves the matrix
    // alone, so the real call below can use the same copy.
    if (m * n >= 1024) {
        F77_CALL(dgesdd)(&jobz, &im, &in, copy.data(), &im, s.data(), u.data(), &ldu, vt.data(), &ldvt, query, &lwork,
                         iwork.data(), &info FCONE);
        if (info != 0) return false;
    }
    lwork = workspace(m * n, query[0], minimum);
    std::vector<double> work = make_vector<double>(static_cast<std::size_t>(lwork), "the decomposition's workspace");
    F77_CALL(dgesdd)(&jobz, &im, &in, copy.data(), &im, s.data(), u.data(), &ldu, vt.data(), &ldvt, work.data(),
                     &lwork, iwork.data(), &info FCONE);
    return info == 0;
}

// dgesvd in place: jobu, jobvt 'A', 'S' or 'N'.
bool gesvd(char jobu, char jobvt, double* a, std::size_t m, std::size_t n, std::vector<double>& s,
           std::vector<double>& u, int ldu, std::vector<double>& vt, int ldvt) {
    const int im = static_cast<int>(m), in = static_cast<int>(n);
    const int mn = std::min(im, in), mx = std::max(im, in);
    // Only s is sized here. The caller must size u and vt to suit the job letters and leading
    // dimensions.
    s.assign(static_cast<std::size_t>(mn), 0.0);
    // For 10 x 4 this is max(22, 20) = 22, for 6 x 6 max(24, 30) = 30.
    const int minimum = std::max(1, std::max(3 * mn + mx, 5 * mn));
    int info = 0, lwork = -1;
    double query[2] = {0.0, 0.0};
    if (m * n >= 1024) {
        F77_CALL(dgesvd)(&jobu, &jobvt, &im, &in, a, &im, s.data(), u.data(), &ldu, vt.data(), &ldvt, query, &lwork,
                         &info FCONE FCONE);
        if (info != 0) return false;
    }
    lwork = workspace(m * n, query[0], minimum);
    std::vector<double> work = make_vector<double>(static_cast<std::size_t>(lwork), "the decomposition's workspace");
    F77_CALL(dgesvd)(&jobu, &jobvt, &im, &in, a, &im, s.data(), u.data(), &ldu, vt.data(), &ldvt, work.data(), &lwork,
                     &info FCONE FCONE);
    return info == 0;
}

}  // namespace

// Replaces the storage, so earlier elements are lost and whoever resizes must fill the matrix
// again.
void dense_matrix::resize(std::size_t r, std::size_t c) {
    rows = r;
    cols = c;
    data = make_vector<double>(r * c, "a small dense matrix");
}

bool singular_values(const double* a, std::size_t m, std::size_t n, std::vector<double>& s) {
    // An empty matrix succeeds with no values here, whereas full_svd and right_svd return false
    // for one.
    if (m == 0 || n == 0) {
        s.clear();
        return true;
    }
    if (!all_finite(a, m * n)) return false;
    std::vector<double> u, vt;
    return gesdd('N', a, m, n, s, u, vt);
}

bool full_svd(const double* a, std::size_t m, std::size_t n, dense_matrix& u, std::vector<double>& s,
              dense_matrix& v) {
    if (m == 0 || n == 0 || !all_finite(a, m * n)) return false;
    std::vector<double> uu, vt;
    if (!gesdd('A', a, m, n, s, uu, vt)) {
        // The QR iteration starts from a fresh copy and cleared outputs, so nothing of the failed
        // attempt carries over.
        std::vector<double> copy(a, a + m * n);
        uu.assign(m * m, 0.0);
        vt.assign(n * n, 0.0);
        if (!gesvd('A', 'A', copy.data(), m, n, s, uu, static_cast<int>(m), vt, static_cast<int>(n))) return false;
    }
    u.resize(m, m);
    std::copy(uu.begin(), uu.end(), u.data.begin());
    transpose_into(vt, n, n, v);
    return true;
}

bool right_svd(double* a, std::size_t m, std::size_t n, std::vector<double>& s, dense_matrix& v) {
    if (m == 0 || n == 0 || !all_finite(a, m * n)) return false;
    const std::size_t mn = std::min(m, n);
    // Only min(m, n) rows of vt are asked for, hence its leading dimension mn. For a 3 x 8 matrix
    // vt is 3 x 8 and v comes out 8 x 3. u is a placeholder, as job 'N' does not touch it.
    std::vector<double> u(1, 0.0), vt = make_vector<double>(mn * n, "the right singular vectors");
    if (!gesvd('N', 'S', a, m, n, s, u, 1, vt, static_cast<int>(mn))) return false;
    transpose_into(vt, mn, n, v);
    return true;
}

// The caller owns both the workspace query and the check of the result: 0 means success, and -i
// that argument i was illegal. On return R lies in the upper triangle of a, with the reflectors
// below it and their factors in tau.
int qr_in_place(int m, int n, double* a, int lda, double* tau, double* work, int lwork) {
    int info = 0;
    F77_CALL(dgeqrf)(&m, &n, a, &lda, tau, work, &lwork, &info);
    return info;
}

bool leading_eigen(double* a, std::size_t n, std::size_t k, std::vector<double>& values, dense_matrix& vectors) {
    values.clear();
    vectors.resize(n, k);
    if (k == 0 || n == 0) return true;
    // Looks at the whole square, so the lower triangle must hold finite values too, although
    // dsyevr does not read it.
    if (!all_finite(a, n * n)) return false;
    const char jobz = 'V', range = 'I', uplo = 'U';
    // LAPACK counts eigenvalues from 1 in increasing order, so the k largest are n - k + 1 to n:
    // for n = 10 and k = 3, 8 to 10. k must not exceed n.
    const int in = static_cast<int>(n), il = static_cast<int>(n - k + 1), iu = static_cast<int>(n);
    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    int found = 0, info = 0, lwork = -1, liwork = -1, iquery = 0;
    double query = 0.0;
    // LAPACK requires room for n values here, even though only the first k are used.
    std::vector<double> w(n);
    std::vector<double> z = make_vector<double>(n * k, "the eigenvectors");
    std::vector<int> support(2 * k);
    F77_CALL(dsyevr)(&jobz, &range, &uplo, &in, a, &in, &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(), &in,
                     support.data(), &query, &lwork, &iquery, &liwork, &info FCONE FCONE FCONE);
    if (info != 0) return false;
    lwork = std::max(static_cast<int>(query), 26 * in);
    liwork = std::max(iquery, 10 * in);
    std::vector<double> work = make_vector<double>(static_cast<std::size_t>(lwork), "the eigensolver's workspace");
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    F77_CALL(dsyevr)(&jobz, &range, &uplo, &in, a, &in, &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(), &in,
                     support.data(), work.data(), &lwork, iwork.data(), &liwork, &info FCONE FCONE FCONE);
    // Fewer pairs than asked for also counts as failure, since the loop below reads k of them.
    if (info != 0 || found != static_cast<int>(k)) return false;
    // LAPACK gives them increasing
    values.resize(k);
    // Values and vectors are reversed together, so that column i still belongs to values[i]. With
    // k = 3, i = 0 takes w[2] and column 2 of z.
    for (std::size_t i = 0; i < k; ++i) {
        values[i] = w[k - 1 - i];
        std::copy(z.data() + (k - 1 - i) * n, z.data() + (k - i) * n, vectors.data.data() + i * n);
    }
    return all_finite(values.data(), k) && all_finite(vectors.data.data(), n * k);
}

}  // namespace quorvend
