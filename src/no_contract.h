// Every product and sum of the kernels is rounded on its own: no
// contraction into fused multiply-adds. Include first in files that compute.
// Where the target has no fast fused multiply-add (x86-64 without FMA,
// R's default there) nothing can be contracted and nothing is changed; GCC's
// optimize pragma also resets other options, so it is used only where it is
// needed.
#ifndef QUORVEND_NO_CONTRACT_H
#define QUORVEND_NO_CONTRACT_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__) && (defined(__FP_FAST_FMA) || defined(__FP_FAST_FMAF))
#pragma GCC optimize("fp-contract=off")
#endif

#endif
