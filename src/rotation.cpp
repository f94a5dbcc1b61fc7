#include "no_contract.h"

#include "rotation.h"

#include "fortran.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "memory.h"

namespace quorvend {

namespace {

// sqrt(sum(w^2)) as R computes it: squares rounded to double, summed in
// long double, the sum rounded once.
double norm_of(const double* w, std::size_t n) {
    long double sum = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
        const double sq = w[i] * w[i];
        sum += sq;
    }
    return sum > DBL_MAX ? HUGE_VAL : std::sqrt(static_cast<double>(sum));
}

// w minus its projection on the first `done` columns of v, twice: R's
// w - drop(v %*% crossprod(v, w)), which BLAS's dgemv computes.
class projector {
public:
    projector(const double* v, std::size_t rows, std::size_t k)
        : v_(v), rows_(static_cast<int>(rows)), coef_(make_vector<double>(k, "the rotation's coefficients")),
          part_(make_vector<double>(rows, "the rotation's columns")) {}

    void remove(double* w, std::size_t done) {
        if (done == 0) return;
        const int cols = static_cast<int>(done), one_step = 1;
        const double one = 1.0, zero = 0.0;
        for (int pass = 0; pass < 2; ++pass) {
            F77_CALL(dgemv)("T", &rows_, &cols, &one, v_, &rows_, w, &one_step, &zero, coef_.data(), &one_step FCONE);
            F77_CALL(dgemv)("N", &rows_, &cols, &one, v_, &rows_, coef_.data(), &one_step, &zero, part_.data(),
                            &one_step FCONE);
            for (int i = 0; i < rows_; ++i) w[i] -= part_[i];
        }
    }

private:
    const double* v_;
    int rows_;
    std::vector<double> coef_, part_;
};

}  // namespace

void orthonormal_rotation(double* b, std::size_t rows, std::size_t k, const double* d) {
    if (rows == 0 || k == 0) return;
    if (rows > 2147483647u || k > rows) throw std::invalid_argument("the rotation must be at most 2^31 - 1 x rows");
    projector project(b, rows, k);
    std::vector<double> w = make_vector<double>(rows, "the rotation's columns");
    std::size_t candidate = 0;  // the last unit vector tried
    for (std::size_t l = 0; l < k; ++l) {
        double* col = b + l * rows;
        if (d[l] > 0.0) {
            for (std::size_t i = 0; i < rows; ++i) w[i] = col[i] / d[l];
            project.remove(w.data(), l);
        } else {
            std::fill(w.begin(), w.end(), 0.0);
        }
        // at most k - 1 unit vectors lie close to the span of the columns before
        while (norm_of(w.data(), rows) < 0.5 && candidate < rows) {
            std::fill(w.begin(), w.end(), 0.0);
            w[candidate++] = 1.0;
            project.remove(w.data(), l);
        }
        const double norm = norm_of(w.data(), rows);
        for (std::size_t i = 0; i < rows; ++i) col[i] = w[i] / norm;
    }
}

}  // namespace quorvend
