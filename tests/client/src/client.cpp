// The whole of what a package needs to multiply from C++ with
// crossprod(scale(x, c, 1 / s), y): a view of x, checked once, then calls.
#include <quorvend.h>

extern "C" SEXP client_crossprod(SEXP x, SEXP s, SEXP c, SEXP y, SEXP threads) {
    quorvend_view view;
    char why[256];
    if (quorvend_view_of(x, &view, why, sizeof why) != QUORVEND_OK) Rf_error("%s", why);
    const int k = Rf_ncols(y);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int)view.n_cols, k));
    const int status = quorvend_crossprod(&view, REAL(s), Rf_length(c) ? REAL(c) : NULL, REAL(y), k,
                                          REAL(out), Rf_asInteger(threads));
    UNPROTECT(1);
    if (status != QUORVEND_OK) Rf_error("%s", quorvend_message(status));
    return out;
}
