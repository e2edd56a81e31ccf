/* Switches off the fusion of a product and a sum into one fused multiply-add
   (which rounds once instead of twice) for the rest of the including file,
   so that vectorised and plain loops give the same doubles; and lets GCC
   vectorise at -O2, where it does so only for loops whose trip count is a
   multiple of the vector length. A build with LORMET_PLAIN_LOOPS (tests that
   compare the two) is not vectorised. R CMD check warns about such flags in
   Makevars as not portable, so they are set here, for each compiler that
   would fuse. Include it after every other header: the pragmas then apply
   to the file's own functions only. */
#ifndef LORMET_NO_CONTRACTION_H
#define LORMET_NO_CONTRACTION_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#ifdef LORMET_PLAIN_LOOPS
#pragma GCC optimize("fp-contract=off")
#else
#pragma GCC optimize("fp-contract=off", "tree-vectorize")
#endif
#endif

#endif
