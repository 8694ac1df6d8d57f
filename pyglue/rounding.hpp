// The built-in round(x, ndigits).
#pragma once

#include <cmath>
#include <optional>

#include "pyglue/ops.hpp"
#include "pyglue/ref.hpp"

namespace pyglue {

// round(x, ndigits) for a double and 0 <= ndigits <= 15, giving the same double as the built-in
// (correct rounding of x's exact value to ndigits decimals, ties to even, then the nearest
// double), or nothing where this shortcut does not apply and the built-in must decide.
//
// x * 10^n is held exactly as hi + lo (an FMA gives the rounding error of the product); the
// integer nearest that exact value differs from nearbyint(hi) only when hi is exactly halfway
// and lo breaks the tie. The quotient of that integer by the exact power of ten is then
// correctly rounded by IEEE division, which is what parsing the decimal digits would give.
inline std::optional<double> round_decimal(double x, int ndigits) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // Past 2^52 the product no longer has a fractional part to round; leave those, with
    // infinities and NaN, to the built-in.
    constexpr double kLimit = 4503599627370496.0;
    if (ndigits < 0 || ndigits > 15 || !std::isfinite(x)) {
        return std::nullopt;
    }
    const double scale = kPowers[ndigits];
    const double hi = x * scale;
    if (!(std::fabs(hi) < kLimit) || (x != 0.0 && std::fabs(x) < 1e-290)) {
        return std::nullopt;
    }
    // nearbyint(hi) without the library call: below 2^52 in magnitude, adding 2^52 (with hi's
    // sign) leaves no fractional bits, so the sum is rounded to an integer in the current mode,
    // as nearbyint rounds, and taking 2^52 off again is exact. The sign is hi's, as nearbyint
    // keeps it for a result of zero.
    const double shift = std::copysign(kLimit, hi);
    double whole = std::copysign((hi + shift) - shift, hi);
    const double offset = hi - whole;
    // Only a tie needs the product's rounding error (a call where the target lacks an FMA).
    if (offset == 0.5 || offset == -0.5) {
        const double lo = std::fma(x, scale, -hi);
        if (offset == 0.5 && lo > 0.0) {
            whole += 1.0;
        } else if (offset == -0.5 && lo < 0.0) {
            whole -= 1.0;
        }
    }
    return whole / scale;
}

// What round(number, ndigits) gives, for a caller that makes the float itself: a float result as
// its value (`object` null), anything else as the object.
struct Rounded {
    double value = 0.0;
    Ref object;
};
Rounded round_to_value(PyObject* number, int ndigits);

// round(number, ndigits) with the built-in's semantics: an exact float takes the shortcut,
// anything else its type's __round__.
Ref round_to(PyObject* number, int ndigits);

// round_to_value for a float that exists only to be rounded: the float is made only past the
// shortcut's range, for its own __round__, as the built-in would be given it.
inline Rounded round_to_value(double number, int ndigits) {
    if (const auto rounded = round_decimal(number, ndigits)) {
        return {*rounded, Ref{}};
    }
    return {0.0, round_to(new_float(number).get(), ndigits)};
}

}  // namespace pyglue
