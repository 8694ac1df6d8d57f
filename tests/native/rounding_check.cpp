// Test-only module: compares the shortcut round against the interpreter's built-in round over
// many generated cases, in C so that ten million of them take seconds.
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "pyglue/ops.hpp"
#include "pyglue/rounding.hpp"

namespace {

using pyglue::call;
using pyglue::Error;
using pyglue::new_float;
using pyglue::Ref;
using pyglue::round_decimal;

struct Checker {
    // A borrowed reference: the caller's argument tuple keeps the callable alive for as long as
    // the checker is in use.
    PyObject* builtin_round;
    std::uint64_t checked = 0;
    std::uint64_t shortcut_taken = 0;

    // Returns false (with a Python error set) at the first mismatch.
    bool check(double x, int ndigits) {
        // Counted before the shortcut is tried, so declined cases count too. The loop in compare
        // ends on this counter and has no other way to advance.
        ++checked;
        const auto shortcut = round_decimal(x, ndigits);
        // An empty result means the shortcut declines the case. That passes without a comparison,
        // so only shortcut_taken tells how many results were really compared.
        if (!shortcut) {
            return true;
        }
        ++shortcut_taken;
        Ref number = new_float(x);
        Ref digits = Ref::steal(PyLong_FromLong(ndigits));
        Ref expected = call(builtin_round, number, digits);
        // The macro does no type check, so the callable passed in must return a float when given a
        // float and a digit count, as the built-in does.
        const double wanted = PyFloat_AS_DOUBLE(expected.get());
        // Bits are compared because == would accept 0.0 for -0.0, a sign that round(-0.04, 1) must
        // keep, and would call a NaN different from itself.
        if (std::bit_cast<std::uint64_t>(wanted) != std::bit_cast<std::uint64_t>(*shortcut)) {
            PyErr_Format(PyExc_AssertionError, "round(%R, %d): built-in %R, shortcut %R",
                         number.get(), ndigits, expected.get(), new_float(*shortcut).get());
            return false;
        }
        return true;
    }

    PyObject* counts() const {
        return Py_BuildValue("KK", static_cast<unsigned long long>(checked),
                             static_cast<unsigned long long>(shortcut_taken));
    }
};

// compare(builtin_round, count, seed) -> (checked, shortcut_taken)
PyObject* compare(PyObject*, PyObject* args) {
    PyObject* builtin_round = nullptr;
    unsigned long long count = 0;
    unsigned long long seed = 0;
    if (!PyArg_ParseTuple(args, "OKK", &builtin_round, &count, &seed)) {
        return nullptr;
    }
    try {
        Checker checker{builtin_round};
        // The standard fixes this engine's sequence but not the distributions' algorithms, so a
        // seed replays the same cases only with the same standard library.
        std::mt19937_64 random(seed);
        std::uniform_int_distribution<int> pick_digits(0, 15);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        constexpr int kUsedDigits[] = {1, 2, 6};
        constexpr double kScales[] = {1.0, 10.0, 180.0, 360.0, 1e3, 1e5, 1e9, 1e15};
        while (checker.checked < count) {
            // Kinds 0 to 2 use 1, 2 or 6 digits and kinds 3 to 5 draw from 0 to 15, so about half
            // the cases fall on the three listed counts.
            const std::uint64_t kind = random() % 6;
            const int ndigits = kind < 3 ? kUsedDigits[random() % 3] : pick_digits(random);
            const double power = std::pow(10.0, ndigits);
            double x = 0.0;
            switch (kind) {
                case 0:
                case 3: {  // plain values over the ranges a cycle sees, and wider
                    const double scale = kScales[random() % std::size(kScales)];
                    x = (unit(random) * 2.0 - 1.0) * scale;
                    break;
                }
                case 1:
                case 4: {  // the double nearest a decimal tie, and its neighbours
                    const double whole = std::floor((unit(random) * 2.0 - 1.0) * 1e7);
                    // With whole = 123 and ndigits = 2 this is 123.5 / 100 = 1.235, which no
                    // double holds exactly; the correct result depends on which side of the tie
                    // the stored value lies.
                    x = (whole + 0.5) / power;
                    const std::uint64_t step = random() % 3;
                    if (step == 1) {
                        x = std::nextafter(x, HUGE_VAL);
                    } else if (step == 2) {
                        x = std::nextafter(x, -HUGE_VAL);
                    }
                    break;
                }
                case 2: {  // values on a decimal grid, where ties are exact in binary
                    const double whole = std::floor((unit(random) * 2.0 - 1.0) * 1e6);
                    // Eighths put a tie wherever whole is 4 modulo 8: whole = 20 with ndigits = 1
                    // gives 2.5 / 10 = 0.25, an exact tie that goes to the even digit, 0.2.
                    x = whole / 8.0 / power;
                    break;
                }
                default: {  // any bit pattern at all
                    // This can also produce infinities, NaNs and subnormals.
                    x = std::bit_cast<double>(random());
                    break;
                }
            }
            if (!checker.check(x, ndigits)) {
                return nullptr;
            }
        }
        return checker.counts();
    } catch (const Error&) {
        return nullptr;
    }
}

// compare_one(builtin_round, x, ndigits) -> (1, shortcut_taken)
PyObject* compare_one(PyObject*, PyObject* args) {
    PyObject* builtin_round = nullptr;
    double x = 0.0;
    int ndigits = 0;
    if (!PyArg_ParseTuple(args, "Odi", &builtin_round, &x, &ndigits)) {
        return nullptr;
    }
    try {
        // A fresh checker makes the first count 1 and the second 0 or 1, which shows whether the
        // shortcut handled this input.
        Checker checker{builtin_round};
        return checker.check(x, ndigits) ? checker.counts() : nullptr;
    } catch (const Error&) {
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"compare", compare, METH_VARARGS, nullptr},
    {"compare_one", compare_one, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_rounding_check",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__rounding_check() {
    // Returns the definition, not a module: the import system creates the module from it and adds
    // the methods.
    return PyModuleDef_Init(&definition);
}
