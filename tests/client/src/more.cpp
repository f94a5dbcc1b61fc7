// The rest of the interface, and what it answers to bad input.
#include <quorvend.h>

#include <string.h>

// Rf_error jumps out and does not return, so a caller only goes on with a view that quorvend
// accepted.
static quorvend_view view_or_error(SEXP x) {
    quorvend_view view;
    char why[256];
    if (quorvend_view_of(x, &view, why, sizeof why) != QUORVEND_OK) Rf_error("%s", why);
    return view;
}

// The result has a row for each row of x and a column for each column of v. An empty c is passed
// on as NULL.
extern "C" SEXP client_product(SEXP x, SEXP s, SEXP c, SEXP v, SEXP threads) {
    const quorvend_view view = view_or_error(x);
    const int k = Rf_ncols(v);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int)view.n_rows, k));
    const int status = quorvend_product(&view, REAL(s), Rf_length(c) ? REAL(c) : NULL, REAL(v), k, REAL(out),
                                        Rf_asInteger(threads));
    UNPROTECT(1);
    if (status != QUORVEND_OK) Rf_error("%s", quorvend_message(status));
    return out;
}

extern "C" SEXP client_stats(SEXP x) {
    const quorvend_view view = view_or_error(x);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int)view.n_cols, 3));
    double* o = REAL(out);
    // R stores matrices by column, so the three statistics fill out's columns in place: with 5
    // columns in x they start at offsets 0, 5 and 10.
    const int status = quorvend_column_stats(&view, o, o + view.n_cols, o + 2 * view.n_cols, 0);
    UNPROTECT(1);
    if (status != QUORVEND_OK) Rf_error("%s", quorvend_message(status));
    return out;
}

// Status codes for bad calls, named; x must be a valid matrix.
extern "C" SEXP client_statuses(SEXP x) {
    quorvend_view view = view_or_error(x);
    const unsigned int n = view.n_rows, p = view.n_cols;
    // R frees R_alloc memory when the .Call ends. Asking for at least one element keeps y and out
    // non-null for an empty x, so the null cases below stay distinct.
    double* y = (double*)R_alloc(n > 0 ? n : 1, sizeof(double));
    double* out = (double*)R_alloc(p > 0 ? p : 1, sizeof(double));
    for (unsigned int i = 0; i < n; ++i) y[i] = 1.0;
    quorvend_view forged = view;
    forged.n_rows += 1;  // a view changed after quorvend made it
    quorvend_view blank;
    memset(&blank, 0, sizeof blank);
    // The registered function takes a version number ahead of the other arguments. This type must
    // match its signature, as the cast turns off the compiler's check.
    typedef int (*crossprod_fn)(int, const quorvend_view*, const double*, const double*, const double*, int,
                                double*, int);
    crossprod_fn raw = (crossprod_fn)R_GetCCallable("quorvend", "quorvend_crossprod");
    char why[256] = "";
    // A braced list is evaluated left to right, and the order matters: blank must still be all
    // zeros in the tenth call, because the last call is handed it as its output, along with why.
    const int codes[] = {
        quorvend_crossprod(&view, NULL, NULL, y, 1, out, 0),
        quorvend_crossprod(NULL, NULL, NULL, y, 1, out, 0),
        quorvend_crossprod(&view, NULL, NULL, NULL, 1, out, 0),
        quorvend_crossprod(&view, NULL, NULL, y, 0, out, 0),
        quorvend_product(&view, NULL, NULL, NULL, 0, NULL, 0),
        quorvend_crossprod(&view, NULL, NULL, y, -3, out, 0),
        quorvend_product(&view, NULL, NULL, y, 1, NULL, 0),
        quorvend_column_stats(&view, out, NULL, out, 0),
        quorvend_crossprod(&forged, NULL, NULL, y, 1, out, 0),
        quorvend_crossprod(&blank, NULL, NULL, y, 1, out, 0),
        raw(QUORVEND_API_VERSION + 1, &view, NULL, NULL, y, 1, out, 0),
        quorvend_view_of(Rf_mkString("not a matrix"), &blank, why, sizeof why),
    };
    // Paired with codes by position. The loop runs to the length of codes, so a new case needs an
    // entry in both lists, at the same place.
    const char* names[] = {"ok", "null view", "null y", "k = 0", "k = 0, no vectors", "k < 0", "null out", "null mean",
                           "changed view", "blank view", "newer header", "not a matrix"};
    const int m = (int)(sizeof codes / sizeof codes[0]);
    SEXP res = PROTECT(Rf_allocVector(INTSXP, m));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, m));
    for (int i = 0; i < m; ++i) {
        INTEGER(res)[i] = codes[i];
        SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(res, R_NamesSymbol, nm);
    Rf_setAttrib(res, Rf_install("message"), Rf_mkString(why));
    UNPROTECT(2);
    return res;
}
