#pragma once
// The inner loops of the dual solver, one pass over the active positions
// each, vectorised (AVX2 where the build targets it, plain loops otherwise;
// both give the same selection: ties go to the largest position).
//
// Membership of the index sets is carried by offsets rather than by
// branches: up_off[t] is 0 when position t may move up (t in I_up) and
// -infinity otherwise, low_off[t] likewise for I_low, so
//     -y_t G_t + up_off[t]   is -y_t G_t on I_up and -inf elsewhere,
//      y_t G_t + low_off[t]  is  y_t G_t on I_low and -inf elsewhere.
// Kernel rows are float (as the row cache keeps them); sums are double.
#include <cstddef>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace quorbin {
namespace smo {

constexpr double kInf = std::numeric_limits<double>::infinity();

#if defined(__AVX2__)
namespace detail {

// Lane of the largest value (ties: largest index); idx holds the lanes'
// indices as doubles. Returns the value, index in *arg (unchanged if every
// lane is -inf).
inline double reduce_max(__m256d val, __m256d idx, double best, std::size_t none,
                         std::size_t& arg) {
    alignas(32) double v[4], x[4];
    _mm256_store_pd(v, val);
    _mm256_store_pd(x, idx);
    for (int l = 0; l < 4; ++l) {
        const auto k = static_cast<std::size_t>(x[l]);
        if (!(v[l] > -kInf)) continue;
        if (v[l] > best || (v[l] == best && (arg == none || k > arg))) {
            best = v[l];
            arg = k;
        }
    }
    return best;
}

inline __m256d load_float4(const float* p) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

// Running lane-wise maximum over consecutive groups of four positions,
// keeping each lane's position of its largest value (ties: the later one).
struct ArgMax4 {
    __m256d best = _mm256_set1_pd(-kInf);
    __m256d idx = _mm256_setzero_pd();
    __m256d cur = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);

    void add(__m256d v) {
        const __m256d ge = _mm256_cmp_pd(v, best, _CMP_GE_OQ);
        best = _mm256_blendv_pd(best, v, ge);
        idx = _mm256_blendv_pd(idx, cur, ge);
        cur = _mm256_add_pd(cur, _mm256_set1_pd(4.0));
    }
    double reduce(double scalar_best, std::size_t none, std::size_t& arg) const {
        return reduce_max(best, idx, scalar_best, none, arg);
    }
};

}  // namespace detail
#endif

// max over t < len of -y_t G_t + up_off[t]; *arg its position, or len when
// the maximum is -inf (no position may move up).
inline double max_up(const double* G, const double* y, const double* up_off, std::size_t len,
                     std::size_t& arg) {
    double best = -kInf;
    arg = len;
    std::size_t t = 0;
#if defined(__AVX2__)
    if (len >= 4) {
        detail::ArgMax4 acc;
        for (; t + 4 <= len; t += 4)
            acc.add(_mm256_sub_pd(_mm256_loadu_pd(up_off + t),
                                  _mm256_mul_pd(_mm256_loadu_pd(y + t), _mm256_loadu_pd(G + t))));
        best = acc.reduce(best, len, arg);
    }
#endif
    for (; t < len; ++t) {
        const double v = up_off[t] - y[t] * G[t];
        if (v >= best && v > -kInf) {
            best = v;
            arg = t;
        }
    }
    return best;
}

// G_t += y_t (ci Ki[t] + cj Kj[t]) for t < len, then max_up on the result,
// in the same pass.
inline double update_max_up(double* G, const double* y, const float* Ki, const float* Kj, double ci,
                            double cj, const double* up_off, std::size_t len, std::size_t& arg) {
    double best = -kInf;
    arg = len;
    std::size_t t = 0;
#if defined(__AVX2__)
    if (len >= 4) {
        detail::ArgMax4 acc;
        const __m256d vci = _mm256_set1_pd(ci), vcj = _mm256_set1_pd(cj);
        for (; t + 4 <= len; t += 4) {
            const __m256d yt = _mm256_loadu_pd(y + t);
            const __m256d d = _mm256_fmadd_pd(vci, detail::load_float4(Ki + t),
                                              _mm256_mul_pd(vcj, detail::load_float4(Kj + t)));
            const __m256d g = _mm256_fmadd_pd(yt, d, _mm256_loadu_pd(G + t));
            _mm256_storeu_pd(G + t, g);
            acc.add(_mm256_fnmadd_pd(yt, g, _mm256_loadu_pd(up_off + t)));
        }
        best = acc.reduce(best, len, arg);
    }
#endif
    for (; t < len; ++t) {
        const double d = ci * static_cast<double>(Ki[t]) + cj * static_cast<double>(Kj[t]);
        G[t] += y[t] * d;
        const double v = up_off[t] - y[t] * G[t];
        if (v >= best && v > -kInf) {
            best = v;
            arg = t;
        }
    }
    return best;
}

// The second index of the pair (Fan, Chen and Lin 2005): over t < len in
// I_low with b_t = Gmax + y_t G_t > 0, the one minimising -b_t^2 / a_t,
// a_t = Kii + QD[t] - 2 Ki[t] (tau when not positive). Returns it, or len
// when there is none; *gmax2 = max over I_low of y_t G_t (-inf if empty).
inline std::size_t select_low(const double* G, const double* y, const double* low_off,
                              const double* QD, const float* Ki, double Kii, double Gmax,
                              double tau, std::size_t len, double& gmax2) {
    double best = kInf, g2 = -kInf;
    std::size_t arg = len;
    std::size_t t = 0;
#if defined(__AVX2__)
    if (len >= 4) {
        __m256d vbest = _mm256_set1_pd(kInf), vidx = _mm256_setzero_pd();
        __m256d vg2 = _mm256_set1_pd(-kInf);
        __m256d cur = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
        const __m256d four = _mm256_set1_pd(4.0), zero = _mm256_setzero_pd();
        const __m256d vgmax = _mm256_set1_pd(Gmax), vkii = _mm256_set1_pd(Kii);
        const __m256d vtau = _mm256_set1_pd(tau), two = _mm256_set1_pd(2.0);
        const __m256d pinf = _mm256_set1_pd(kInf);
        for (; t + 4 <= len; t += 4) {
            const __m256d low = _mm256_fmadd_pd(_mm256_loadu_pd(y + t), _mm256_loadu_pd(G + t),
                                                _mm256_loadu_pd(low_off + t));
            vg2 = _mm256_max_pd(vg2, low);
            const __m256d b = _mm256_add_pd(vgmax, low);
            const __m256d ok = _mm256_cmp_pd(b, zero, _CMP_GT_OQ);
            if (_mm256_movemask_pd(ok) == 0) {
                cur = _mm256_add_pd(cur, four);
                continue;
            }
            __m256d quad = _mm256_fnmadd_pd(two, detail::load_float4(Ki + t),
                                            _mm256_add_pd(vkii, _mm256_loadu_pd(QD + t)));
            quad = _mm256_blendv_pd(vtau, quad, _mm256_cmp_pd(quad, zero, _CMP_GT_OQ));
            __m256d obj = _mm256_div_pd(_mm256_sub_pd(zero, _mm256_mul_pd(b, b)), quad);
            obj = _mm256_blendv_pd(pinf, obj, ok);
            const __m256d lt = _mm256_cmp_pd(obj, vbest, _CMP_LE_OQ);
            vbest = _mm256_blendv_pd(vbest, obj, lt);
            vidx = _mm256_blendv_pd(vidx, cur, lt);
            cur = _mm256_add_pd(cur, four);
        }
        alignas(32) double v[4], x[4], h[4];
        _mm256_store_pd(v, vbest);
        _mm256_store_pd(x, vidx);
        _mm256_store_pd(h, vg2);
        for (int l = 0; l < 4; ++l) {
            if (h[l] > g2) g2 = h[l];
            const auto k = static_cast<std::size_t>(x[l]);
            if (!(v[l] < kInf)) continue;
            if (v[l] < best || (v[l] == best && (arg == len || k > arg))) {
                best = v[l];
                arg = k;
            }
        }
    }
#endif
    for (; t < len; ++t) {
        const double low = y[t] * G[t] + low_off[t];
        if (low > g2) g2 = low;
        const double b = Gmax + low;
        if (b > 0.0) {
            double quad = Kii + QD[t] - 2.0 * static_cast<double>(Ki[t]);
            if (!(quad > 0.0)) quad = tau;
            const double obj = -(b * b) / quad;
            if (obj <= best) {
                best = obj;
                arg = t;
            }
        }
    }
    gmax2 = g2;
    return arg;
}

}  // namespace smo
}  // namespace quorbin
