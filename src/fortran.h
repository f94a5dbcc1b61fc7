// R's BLAS and LAPACK declarations, with the hidden lengths of character
// arguments (FCONE) where this R passes them.
#ifndef QUORVEND_FORTRAN_H
#define QUORVEND_FORTRAN_H

#define USE_FC_LEN_T
#include <Rconfig.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

#endif
