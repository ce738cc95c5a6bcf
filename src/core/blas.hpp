#pragma once
// The dense algebra: OpenBLAS's CBLAS and LAPACKE interfaces.
//
// The library is the scipy-openblas32 build, whose exported names all carry
// the prefix `scipy_` so that it never clashes with another OpenBLAS loaded
// in the same process (NumPy's, SciPy's). The code calls the standard names;
// this header, the only one that includes the library's headers, maps each
// of them onto the prefixed symbol.
#include <cblas.h>
#include <lapacke.h>

#define QUORBIN_BLAS_NAME(name) scipy_##name

#define cblas_daxpy QUORBIN_BLAS_NAME(cblas_daxpy)
#define cblas_ddot QUORBIN_BLAS_NAME(cblas_ddot)
#define cblas_dgemm QUORBIN_BLAS_NAME(cblas_dgemm)
#define cblas_dgemv QUORBIN_BLAS_NAME(cblas_dgemv)
#define cblas_dnrm2 QUORBIN_BLAS_NAME(cblas_dnrm2)
#define cblas_dscal QUORBIN_BLAS_NAME(cblas_dscal)
#define cblas_dsymv QUORBIN_BLAS_NAME(cblas_dsymv)
#define cblas_dsyrk QUORBIN_BLAS_NAME(cblas_dsyrk)
#define cblas_dtrsm QUORBIN_BLAS_NAME(cblas_dtrsm)
#define cblas_dtrsv QUORBIN_BLAS_NAME(cblas_dtrsv)

#define LAPACKE_dgels QUORBIN_BLAS_NAME(LAPACKE_dgels)
#define LAPACKE_dgelsd QUORBIN_BLAS_NAME(LAPACKE_dgelsd)
#define LAPACKE_dgeqrf QUORBIN_BLAS_NAME(LAPACKE_dgeqrf)
#define LAPACKE_dgeqrt QUORBIN_BLAS_NAME(LAPACKE_dgeqrt)
#define LAPACKE_dgesdd QUORBIN_BLAS_NAME(LAPACKE_dgesdd)
#define LAPACKE_dgesvd QUORBIN_BLAS_NAME(LAPACKE_dgesvd)
#define LAPACKE_dgetrf QUORBIN_BLAS_NAME(LAPACKE_dgetrf)
#define LAPACKE_dlaswp QUORBIN_BLAS_NAME(LAPACKE_dlaswp)
#define LAPACKE_dorgqr QUORBIN_BLAS_NAME(LAPACKE_dorgqr)
#define LAPACKE_dormqr QUORBIN_BLAS_NAME(LAPACKE_dormqr)
#define LAPACKE_dpotrf QUORBIN_BLAS_NAME(LAPACKE_dpotrf)
#define LAPACKE_dpotri_work QUORBIN_BLAS_NAME(LAPACKE_dpotri_work)
#define LAPACKE_dpotrs QUORBIN_BLAS_NAME(LAPACKE_dpotrs)
#define LAPACKE_dstev QUORBIN_BLAS_NAME(LAPACKE_dstev)
#define LAPACKE_dsyev QUORBIN_BLAS_NAME(LAPACKE_dsyev)
#define LAPACKE_dsyevd QUORBIN_BLAS_NAME(LAPACKE_dsyevd)
#define LAPACKE_dtrtrs QUORBIN_BLAS_NAME(LAPACKE_dtrtrs)

#define openblas_get_num_threads QUORBIN_BLAS_NAME(openblas_get_num_threads)
#define openblas_set_num_threads QUORBIN_BLAS_NAME(openblas_set_num_threads)
