// R's objects read into the views below R: vectors and slots, dense
// matrices, the sparse classes (the table of accepted classes, the checks
// that make an object safe to read, and views of its own arrays where its
// layout allows reading it in place), blocks of counts, and everything a
// lazy_scale object's product reads. Every check comes before the first
// read it guards.
#ifndef QUORVEND_R_INPUT_H
#define QUORVEND_R_INPUT_H

#include <string>

#include "builders.h"
#include "counts.h"
#include "operator.h"
#include "r_helpers.h"

namespace quorvend {

// Logical, integer, double, complex and raw vectors can be coerced to
// double and integer.
bool coercible_atomic(SEXP x);

// x as a vector of doubles or integers: input of that type as it is, other
// coercible input coerced by R. `what` names the argument in errors: a type
// that cannot be coerced fails with Rcpp's "Not compatible with requested
// type", and 2^32 or more elements with a message naming the limit.
SEXP as_double(SEXP x, const char* what);
SEXP as_integer(SEXP x, const char* what);

// The element count of a vector already checked to be one, as a 32-bit count.
uword count_of(SEXP x);

// Slots of an S4 object: a missing one fails with Rcpp::no_such_slot.
SEXP get_slot(SEXP x, const char* name);
bool has_slot(SEXP x, const char* name);

// "diag" and "uplo": a single string, or Rcpp's "Expecting a single string
// value"; slot_is_U() compares it as a whole with "U".
std::string string_slot(SEXP x, const char* name);
bool slot_is_U(SEXP x, const char* name);

// A dense double matrix: its data and shape.
struct dense_view {
    const double* data;
    uword n_rows;
    uword n_cols;
};

// A double matrix (already checked to be one) whose dim R did not make (a
// crafted or damaged saved object) may claim more cells than the vector
// holds: checked before any cell is read.
dense_view dense_of(SEXP x);

// What a sparse R object holds, read and checked but not yet built: its
// shape and the arrays to build from (or to read in place). Reading it
// allocates nothing that grows with the matrix, so the shapes of the other
// arguments can be checked before any large allocation.
struct sparse_source {
    enum class layout { csc, triplet, rows, index, diagonal };
    layout kind = layout::csc;
    uword n_rows = 0;
    uword n_cols = 0;
    uword nnz = 0;
    // csc: i, p, x; rows: j, p, x; diagonal: x (null for a unit diagonal)
    const int* idx = nullptr;
    const int* ptr = nullptr;
    const double* vals = nullptr;
    // triplet
    positions rows_at, cols_at;
    bool ordered = false;
    // index
    const int* perm = nullptr;
    bool row_wise = true;
    // completion of what was built
    bool unit = false;
    bool symmetric = false;
    bool upper = false;
};

// Which rules an object is read by.
// * routine: those of lazy_crossprod_vec_sp(), kept as they were: sizes
//   within Armadillo's 32-bit range (with its message), repeated entries in
//   a compressed column or row kept as two, entries outside the triangle of
//   a triangular or symmetric class dropped, "uplo" other than "U" read as
//   lower, Armadillo's messages for triplets.
// * matrix: Matrix's validity rules, for everything else: any size R can
//   hold, strictly increasing indices within each compressed column or row,
//   entries only in the stated triangle (and none on a unit diagonal),
//   "uplo" "U" or "L", "diag" "U" or "N", and messages of the package's
//   own ("invalid <class> object: ...").
enum class rules { routine, matrix };

// Reads and checks a "simple_triplet_matrix" or an S4 object of one of the
// accepted classes. Objects that break their class's validity are refused
// with "invalid <class> object: ..."; `keep` protects what was coerced.
sparse_source read_sparse(SEXP x, protector& keep, rules by);

// The matrix itself: a view of the R object's own arrays when they are a
// column-compressed layout that needs no completion, otherwise built into
// `store`.
csc_view materialise(const sparse_source& src, csc_matrix& store);

// A new, empty record of a check: an external pointer that only the
// package's compiled code can fill, and that readRDS() brings back empty.
SEXP new_check_record();

// A view of a "dgCMatrix" held by a lazy_scale object, checked by Matrix's
// rules. The object is checked on first use and whenever its slots are no
// longer the vectors that were checked; `record` (made by
// new_check_record()) remembers which vectors those were, and keeps them
// alive. Any other `record` means: check every time.
csc_view checked_dgc(SEXP x, SEXP record, protector& keep);

// The names of the sparse classes that the package reads itself, in the
// order they are matched: the one list that R asks for too.
SEXP class_names();

// The same for a block of compact counts (an object of the package's class
// "count_block": slots Dim, i (the 16-bit rows as raw bytes), p and x).
count_view checked_counts(SEXP x, SEXP record, protector& keep);

// The matrix of a lazy_scale object: a double base matrix of any size R
// allows, or a dgCMatrix checked by Matrix's rules (so its row indices
// increase strictly within every column), or with `counts` a block of
// compact counts.
operand op_matrix_of(SEXP x, SEXP record, protector& keep, bool counts = false);

// A lazy_scale object's thread count: NA (OpenMP's setting) or a positive
// count, which the kernels cap at thread_limit().
int threads_of(SEXP threads);

// A double vector of exactly `len` elements.
const double* exact_vector(SEXP v, uword len, const char* what);

// A double matrix with `len` rows, or a double vector of `len` elements
// (one column); the column count goes to k.
const double* block_of(SEXP y, uword len, uword& k, const char* what);

// Which product a block is for: t(A) y takes n rows, A v takes p, a
// Gram product takes the shorter side's length (see scaled_gram()), and
// `none` reads no block.
enum class product { crossprod, prod, gram, none };

// Everything a product of a lazy_scale object reads (see op_call): its
// matrix, the scale s, the centre c (p values, none, or the batch centring
// as a list), the block of vectors and the thread count.
op_call op_call_of(SEXP x, SEXP record, SEXP s, SEXP c, SEXP block, product which, SEXP threads,
                   protector& keep);

}  // namespace quorvend

#endif
