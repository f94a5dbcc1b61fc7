// The line users already have: Eigen's serial sparse products (as RSpectra
// and many packages use them), with the centring and scaling added the usual
// way. Built by bench/run.R with Rcpp::sourceCpp(); not part of the package.
// [[Rcpp::depends(RcppEigen)]]
// RcppEigen's plugin compiles with OpenMP, and Eigen's sparse products then
// use every thread: the line users have is the serial one.
#define EIGEN_DONT_PARALLELIZE
#include <RcppEigen.h>

typedef Eigen::MappedSparseMatrix<double> msp;

// crossprod(scale(x, c, 1 / s), y) = s * (t(x) y - c * sum(y)), y n x k
// [[Rcpp::export]]
Eigen::MatrixXd eigen_crossprod(const msp x, const Eigen::Map<Eigen::VectorXd> s,
                                const Eigen::Map<Eigen::VectorXd> c, const Eigen::Map<Eigen::MatrixXd> y) {
    Eigen::MatrixXd out = x.transpose() * y;
    for (Eigen::Index l = 0; l < y.cols(); ++l) {
        const double sy = y.col(l).sum();
        out.col(l) = s.cwiseProduct(out.col(l) - c * sy);
    }
    return out;
}

// scale(x, c, 1 / s) %*% v = x (s * v) - 1 c'(s * v), v p x k
// [[Rcpp::export]]
Eigen::MatrixXd eigen_prod(const msp x, const Eigen::Map<Eigen::VectorXd> s,
                           const Eigen::Map<Eigen::VectorXd> c, const Eigen::Map<Eigen::MatrixXd> v) {
    const Eigen::MatrixXd w = s.asDiagonal() * v;
    Eigen::MatrixXd out = x * w;
    for (Eigen::Index l = 0; l < v.cols(); ++l) out.col(l).array() -= c.dot(w.col(l));
    return out;
}

// One read pass over the stored entries: the sum of the values and of the
// row indices.
// [[Rcpp::export]]
double read_pass(const msp x) {
    const double* v = x.valuePtr();
    const int* r = x.innerIndexPtr();
    double a = 0.0, b = 0.0;
    for (Eigen::Index k = 0; k < x.nonZeros(); ++k) {
        a += v[k];
        b += r[k];
    }
    return a + b;
}
