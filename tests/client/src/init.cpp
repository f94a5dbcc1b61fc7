/*
 * Tells R, when the shared library loads, which C routines .Call may reach and how many arguments
 * each takes.
 */
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
SEXP client_crossprod(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP client_product(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP client_stats(SEXP);
SEXP client_statuses(SEXP);
}

static const R_CallMethodDef calls[] = {
    {"client_crossprod", (DL_FUNC)&client_crossprod, 5},
    {"client_product", (DL_FUNC)&client_product, 5},
    {"client_stats", (DL_FUNC)&client_stats, 1},
    {"client_statuses", (DL_FUNC)&client_statuses, 1},
    {NULL, NULL, 0}};

extern "C" void R_init_quorvendclient(DllInfo* dll) {
    R_registerRoutines(dll, NULL, calls, NULL, NULL);
    // With dynamic symbols off, a routine named by a string is found only if the table lists it.
    R_useDynamicSymbols(dll, FALSE);
}
