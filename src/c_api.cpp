// The compiled interface for other packages (inst/include/quorvend.h):
// routines registered as C callables. None of them raises an R error or
// lets a C++ exception out; each returns a status.
#include "no_contract.h"

#include "kernels.h"
#include "r_helpers.h"
#include "r_input.h"

#include <quorvend.h>

#include <cstdint>
#include <cstring>
#include <new>

using namespace quorvend;

namespace {

// A view is sealed by a checksum of its fields, so that a view that was not
// made by quorvend_view_of(), or was changed since, is refused.
unsigned long long seal_of(const quorvend_view& v) {
    unsigned long long h = 0x9e3779b97f4a7c15ULL;
    auto mix = [&h](unsigned long long value) {
        h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    mix(static_cast<unsigned long long>(v.version));
    mix(static_cast<unsigned long long>(v.sparse));
    mix(static_cast<unsigned long long>(v.sorted));
    mix(v.n_rows);
    mix(v.n_cols);
    mix(v.n_nonzero);
    mix(reinterpret_cast<std::uintptr_t>(v.row_indices));
    mix(reinterpret_cast<std::uintptr_t>(v.col_ptrs));
    mix(reinterpret_cast<std::uintptr_t>(v.values));
    mix(reinterpret_cast<std::uintptr_t>(v.dense));
    return h;
}

bool sealed(const quorvend_view* v) {
    return v != nullptr && v->version == QUORVEND_API_VERSION && v->seal == seal_of(*v);
}

operand operand_of(const quorvend_view& v) {
    operand m;
    m.sparse = v.sparse != 0;
    m.n_rows = v.n_rows;
    m.n_cols = v.n_cols;
    m.dense = v.dense;
    m.csc = csc_view{v.n_rows, v.n_cols, v.n_nonzero, reinterpret_cast<const uword*>(v.row_indices),
                     reinterpret_cast<const uword*>(v.col_ptrs), v.values};
    return m;
}

int refuse(char* message, size_t size, const char* text) {
    if (message != nullptr && size > 0) {
        std::strncpy(message, text, size - 1);
        message[size - 1] = '\0';
    }
    return QUORVEND_ERR_INPUT;
}


// Runs a kernel, turning exceptions into status codes.
template <class Body>
int run(Body body) {
    try {
        body();
        return QUORVEND_OK;
    } catch (std::bad_alloc&) {
        return QUORVEND_ERR_MEMORY;
    } catch (...) {
        return QUORVEND_ERR_MEMORY;
    }
}

int check_call(int version, const quorvend_view* x, int k, int threads) {
    if (version != QUORVEND_API_VERSION) return QUORVEND_ERR_VERSION;
    if (x == nullptr) return QUORVEND_ERR_NULL;
    if (!sealed(x)) return QUORVEND_ERR_NOT_VIEW;
    if (k < 0 || threads < 0) return QUORVEND_ERR_LENGTH;
    return QUORVEND_OK;
}

typedef void (*block_kernel)(const operand&, const double*, const double*, const double*, uword, double*, int);

// A product of the view with a block of k vectors, `in` to `out`.
int block_product(block_kernel kernel, int version, const quorvend_view* x, const double* s, const double* c,
                  const double* in, int k, double* out, int threads) {
    const int status = check_call(version, x, k, threads);
    if (status != QUORVEND_OK) return status;
    if (k == 0) return QUORVEND_OK;
    if (in == nullptr || out == nullptr) return QUORVEND_ERR_NULL;
    return run([&]() { kernel(operand_of(*x), s, c, in, static_cast<uword>(k), out, threads); });
}

}  // namespace

extern "C" int quorvend_view_of_impl(int version, SEXP x, quorvend_view* view, char* message, size_t size) {
    if (version != QUORVEND_API_VERSION) return QUORVEND_ERR_VERSION;
    if (x == nullptr || view == nullptr) return QUORVEND_ERR_NULL;
    quorvend_view v;
    std::memset(&v, 0, sizeof v);
    v.version = QUORVEND_API_VERSION;
    if (TYPEOF(x) == REALSXP && Rf_isMatrix(x)) {
        const int* d = INTEGER(Rf_getAttrib(x, R_DimSymbol));
        if (d[0] < 0 || d[1] < 0 ||
            static_cast<double>(d[0]) * static_cast<double>(d[1]) != static_cast<double>(XLENGTH(x))) {
            return refuse(message, size, "the matrix's dim does not match its length: the object is damaged");
        }
        v.n_rows = static_cast<unsigned int>(d[0]);
        v.n_cols = static_cast<unsigned int>(d[1]);
        // A deferred (ALTREP) vector is brought into memory here, as R
        // itself would for any reading code; nothing of ours is live yet.
        v.dense = REAL(x);
    } else {
        static const char* valid[] = {"dgCMatrix", ""};
        SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
        // a subclass of dgCMatrix too, as the R side takes it
        if (!Rf_isS4(x) || TYPEOF(cls) != STRSXP || XLENGTH(cls) != 1 || R_check_class_etc(x, valid) < 0) {
            return refuse(message, size, "the matrix must be a double matrix or a dgCMatrix");
        }
        const char* names[] = {"Dim", "i", "p", "x"};
        for (int k = 0; k < 4; ++k) {
            SEXP sym = Rf_install(names[k]);
            const SEXPTYPE type = k == 3 ? REALSXP : INTSXP;
            if (!R_has_slot(x, sym) || TYPEOF(R_do_slot(x, sym)) != static_cast<int>(type)) {
                return refuse(message, size, "the dgCMatrix's slots must be vectors of their class's types");
            }
            // deferred slots are brought into memory before the reading below,
            // which must call no R code
            SEXP slot = R_do_slot(x, sym);
            if (ALTREP(slot)) (void)(type == REALSXP ? static_cast<void*>(REAL(slot)) : INTEGER(slot));
        }
        try {
            // With the types checked, reading and checking calls no R code.
            protector keep;
            const sparse_source src = read_sparse(x, keep, rules::matrix);
            csc_matrix unused;
            const csc_view c = materialise(src, unused);
            v.sparse = 1;
            v.sorted = 1;  // Matrix's rules: rows increase strictly within each column
            v.n_rows = c.n_rows;
            v.n_cols = c.n_cols;
            v.n_nonzero = c.n_nonzero;
            v.row_indices = reinterpret_cast<const int*>(c.row_indices);
            v.col_ptrs = reinterpret_cast<const int*>(c.col_ptrs);
            v.values = c.values;
        } catch (std::bad_alloc&) {
            return QUORVEND_ERR_MEMORY;
        } catch (std::exception& e) {
            return refuse(message, size, e.what());
        } catch (...) {
            return refuse(message, size, "the dgCMatrix could not be read");
        }
    }
    v.seal = seal_of(v);
    *view = v;
    return QUORVEND_OK;
}

extern "C" int quorvend_crossprod_impl(int version, const quorvend_view* x, const double* s, const double* c,
                                       const double* y, int k, double* out, int threads) {
    return block_product(scaled_crossprod_any, version, x, s, c, y, k, out, threads);
}

extern "C" int quorvend_product_impl(int version, const quorvend_view* x, const double* s, const double* c,
                                     const double* v, int k, double* out, int threads) {
    return block_product(scaled_product_any, version, x, s, c, v, k, out, threads);
}

extern "C" int quorvend_column_stats_impl(int version, const quorvend_view* x, double* count, double* mean,
                                          double* m2, int threads) {
    const int status = check_call(version, x, 1, threads);
    if (status != QUORVEND_OK) return status;
    if (count == nullptr || mean == nullptr || m2 == nullptr) return QUORVEND_ERR_NULL;
    moments_arrays sink(count, mean, m2);
    return run([&]() { column_moments(operand_of(*x), sink, threads); });
}

void register_c_api() {
    R_RegisterCCallable("quorvend", "quorvend_view_of", reinterpret_cast<DL_FUNC>(&quorvend_view_of_impl));
    R_RegisterCCallable("quorvend", "quorvend_crossprod", reinterpret_cast<DL_FUNC>(&quorvend_crossprod_impl));
    R_RegisterCCallable("quorvend", "quorvend_product", reinterpret_cast<DL_FUNC>(&quorvend_product_impl));
    R_RegisterCCallable("quorvend", "quorvend_column_stats",
                        reinterpret_cast<DL_FUNC>(&quorvend_column_stats_impl));
}
