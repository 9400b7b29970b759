// Gap filling: fill_with_cs (cubic spline through the known values, by position) and
// fill_with_knn (the gaps of a second series from the nearest rows of the pairs).
//
// The nearest-neighbour fill gives the results of scikit-learn's KNNImputer with its
// default settings (uniform weights, NaN-aware euclidean distance) without forming the
// distance matrix: the donors are kept sorted by their first value, each gap looks only
// at the donors around its own first value, and distances are computed with the same
// floating-point steps as the imputer's, so the same donors are chosen. Where several
// donors lie at exactly the k-th distance with different values, the donors are chosen
// by the array library's own partition over that row, as the imputer does.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "seriescells.hpp"
#include "vcore/cells.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"

namespace seriescells {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Cell `index` of the range given to `param` as a floating-point number: an empty cell
// is NaN, anything else goes through float(); a cell that is no number is named.
void push_number(py::handle v, std::vector<double>& out, const char* param, Py_ssize_t index, bool first_row) {
    if (v.ptr() == Py_None) {
        out.push_back(kNaN);
        return;
    }
    out.push_back(vcore::cell_number(v, param, index, first_row));
}

py::list to_list(const std::vector<double>& v) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!l) throw py::error_already_set();
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(v[i]);
        if (!f) {
            Py_DECREF(l);
            throw py::error_already_set();
        }
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), f);
    }
    return py::reinterpret_steal<py::list>(l);
}

py::object numpy_array(const std::vector<double>& v) {
    return vcore::import("numpy").attr("array")(to_list(v));
}

// The imputer's squared NaN-aware distance between a row (a, gap) and a donor (b, c),
// computed with its steps: -2ab + a*a + (b*b + c*c), clipped, minus c*c, clipped, scaled
// by the two coordinates over the one present, then the square root.
inline double imputer_distance(double a, double b, double c) {
    volatile double ab = a * b;
    double t = -2.0 * ab;
    volatile double aa = a * a;
    t = t + aa;
    volatile double bb = b * b, cc = c * c;
    volatile double yy = bb + cc;
    t = t + yy;
    if (!(t >= 0.0)) t = t != t ? t : 0.0;
    t = t - cc;
    if (t < 0.0) t = 0.0;
    t = t * 2.0;
    return std::sqrt(t);
}

struct Donor {
    double b, c;
    long pos;  // position among the imputer's potential donors (rows with a second value)
};

}  // namespace

std::vector<double> flat_numbers(py::handle arr, const char* param) {
    std::vector<double> out;
    py::object v = py::reinterpret_borrow<py::object>(arr);
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()) && py::hasattr(v, "tolist")) v = v.attr("tolist")();
    if (!vcore::is_row(v.ptr())) {
        push_number(v, out, param, 0, true);  // one value
        return out;
    }
    // the cells of the first row (a text there is most often the range's header)
    Py_ssize_t first_row = 1;
    if (PySequence_Fast_GET_SIZE(v.ptr()) > 0) {
        py::handle head = PySequence_Fast_GET_ITEM(v.ptr(), 0);
        if (vcore::is_row(head.ptr())) first_row = vcore::count_cells(head);
    }
    vcore::for_each_cell(v, [&](py::handle cell) {
        const Py_ssize_t at = static_cast<Py_ssize_t>(out.size());
        push_number(cell, out, param, at, at < first_row);
    });
    return out;
}

std::vector<double> knn_fill(const std::vector<double>& x, const std::vector<double>& y, long k) {
    const size_t n = x.size();
    std::vector<double> out(y);

    // potential donors: rows with a second value, in row order; those with a first value too
    std::vector<Donor> donors;
    long potential = 0;
    long double sum = 0;
    double bmax = 0, cmax = 0;
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(y[i])) continue;
        sum += y[i];
        if (!std::isnan(x[i])) {
            donors.push_back({x[i], y[i], potential});
            bmax = std::max(bmax, x[i] * x[i]);
            cmax = std::max(cmax, y[i] * y[i]);
        }
        ++potential;
    }
    if (potential == 0) return out;  // the caller has refused this case
    const double mean = static_cast<double>(sum / potential);
    const long kk = std::min<long>(k, potential);
    const size_t nd = donors.size();
    std::sort(donors.begin(), donors.end(), [](const Donor& p, const Donor& q) {
        return p.b < q.b || (p.b == q.b && p.pos < q.pos);
    });
    std::vector<double> bs(nd);
    for (size_t i = 0; i < nd; ++i) bs[i] = donors[i].b;

    std::vector<std::pair<double, size_t>> cand;  // (distance, donor)
    std::vector<double> gaps;
    for (size_t r = 0; r < n; ++r) {
        if (!std::isnan(y[r])) continue;
        const double a = x[r];
        if (std::isnan(a) || nd == 0) {  // no distance to any donor
            out[r] = mean;
            continue;
        }
        if (static_cast<size_t>(kk) >= nd) {  // every donor with a distance is chosen
            long double s = 0;
            for (const Donor& d : donors) s += d.c;
            out[r] = static_cast<double>(s / nd);
            continue;
        }
        // the kk nearest by |a - b|: kk-th smallest squared gap among the neighbours
        size_t p = std::lower_bound(bs.begin(), bs.end(), a) - bs.begin();
        size_t lo = p, hi = p;  // window [lo, hi)
        gaps.clear();
        while (static_cast<long>(hi - lo) < kk) {
            bool take_left;
            if (lo == 0)
                take_left = false;
            else if (hi == nd)
                take_left = true;
            else
                take_left = (a - bs[lo - 1]) <= (bs[hi] - a);
            if (take_left) --lo;
            else ++hi;
        }
        double sk = 0;
        for (size_t i = lo; i < hi; ++i) sk = std::max(sk, (a - bs[i]) * (a - bs[i]));
        // every donor whose squared gap is within the rounding margin of the imputer's
        // arithmetic could be among its kk nearest
        const double eps = std::numeric_limits<double>::epsilon();
        const double tol = 32.0 * eps * (a * a + bmax + cmax) + std::numeric_limits<double>::min();
        const double limit = sk + 4.0 * tol;
        while (lo > 0 && (a - bs[lo - 1]) * (a - bs[lo - 1]) <= limit) --lo;
        while (hi < nd && (bs[hi] - a) * (bs[hi] - a) <= limit) ++hi;

        cand.clear();
        for (size_t i = lo; i < hi; ++i) cand.push_back({imputer_distance(a, donors[i].b, donors[i].c), i});
        std::nth_element(cand.begin(), cand.begin() + (kk - 1), cand.end(),
                         [](const auto& u, const auto& v) { return u.first < v.first; });
        const double dk = cand[kk - 1].first;
        long below = 0, at = 0;
        double tie_value = kNaN;
        bool tie_differs = false;
        long double s = 0, tie_sum = 0;
        for (const auto& [dist, i] : cand) {
            if (dist < dk) {
                ++below;
                s += donors[i].c;
            } else if (dist == dk) {
                if (at == 0) tie_value = donors[i].c;
                else if (donors[i].c != tie_value) tie_differs = true;
                tie_sum += donors[i].c;
                ++at;
            }
        }
        if (below + at == kk || !tie_differs) {
            s += below + at == kk ? tie_sum : static_cast<long double>(tie_value) * (kk - below);
            out[r] = static_cast<double>(s / kk);
            continue;
        }

        // equal distances at the cut with different values: choose as the imputer does,
        // with the array library's partition of this row over all potential donors
        std::vector<double> row(static_cast<size_t>(potential), kNaN);
        std::vector<double> values(static_cast<size_t>(potential), kNaN);
        for (const Donor& d : donors) {
            row[d.pos] = imputer_distance(a, d.b, d.c);
            values[d.pos] = d.c;
        }
        py::object np = vcore::import("numpy");
        py::object chosen = np.attr("argpartition")(numpy_array(row), kk - 1).attr("tolist")();
        long double ws = 0, total = 0;
        for (long j = 0; j < kk; ++j) {
            long idx = py::cast<long>(py::reinterpret_borrow<py::list>(chosen)[j]);
            if (std::isnan(row[idx])) continue;
            ws += values[idx];
            total += 1;
        }
        out[r] = static_cast<double>(ws / total);
    }
    return out;
}

py::object fill_with_cs(vcore::Args& a) {
    std::vector<double> values = flat_numbers(a[0], "arr");
    std::vector<double> pos, known;
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isnan(values[i])) {
            pos.push_back(static_cast<double>(i));
            known.push_back(values[i]);
        }
    py::object CubicSpline = vcore::import_from("scipy.interpolate", "CubicSpline");
    py::object np = vcore::import("numpy");
    py::object spline = CubicSpline(numpy_array(pos), numpy_array(known));
    py::object filled = spline(np.attr("arange")(values.size()));
    return filled.attr("tolist")();
}

py::object fill_with_knn(vcore::Args& a) {
    std::vector<double> x = flat_numbers(a[0], "arr1");
    std::vector<double> y = flat_numbers(a[1], "arr2");
    if (x.size() != y.size())
        vcore::raise(PyExc_ValueError, "参数 arr1 的参照列有 " + std::to_string(x.size()) + " 个单元格，参数 arr2 的待填列有 " +
                                           std::to_string(y.size()) +
                                           " 个：两列须一样长，请选同样多的行（例如 A2:A100 与 B2:B100）");
    py::object k = a[2];
    PyObject* kl = PyNumber_Long(k.ptr());
    if (!kl) throw py::error_already_set();
    py::object kobj = py::reinterpret_steal<py::object>(kl);

    // the imputer's library, and its own test of the neighbour count
    py::object KNNImputer = vcore::import_from("sklearn.impute", "KNNImputer");
    int overflow = 0;
    long long kv = PyLong_AsLongLongAndOverflow(kl, &overflow);
    if (overflow < 0 || (!overflow && kv < 1)) {
        py::object err = vcore::import_from("sklearn.utils._param_validation", "InvalidParameterError");
        std::string got = py::str(py::repr(kobj));
        PyErr_SetString(err.ptr(), ("The 'n_neighbors' parameter of KNNImputer must be an int in the range "
                                    "[1, inf). Got " + got + " instead.")
                                       .c_str());
        throw py::error_already_set();
    }
    if (overflow > 0) kv = std::numeric_limits<long>::max();

    const size_t n = x.size();
    if (n == 0)
        vcore::raise(PyExc_ValueError,
                     "Found array with 0 sample(s) (shape=(0, 2)) while a minimum of 1 is required by KNNImputer.");
    bool x_any = false, y_any = false;
    for (size_t i = 0; i < n; ++i) {
        if (std::isinf(x[i]) || std::isinf(y[i]))
            vcore::raise(PyExc_ValueError, "Input X contains infinity or a value too large for dtype('float64').");
        x_any |= !std::isnan(x[i]);
        y_any |= !std::isnan(y[i]);
    }
    // a series without any value has nothing to measure a distance by (the reference) or
    // nothing to fill from (the series filled): said by the argument, whose cells are all empty
    if (!x_any || !y_any) {
        const char* what = !x_any && !y_any ? "参数 arr1 和参数 arr2 的单元格都是空的"
                           : !x_any         ? "参数 arr1 的单元格都是空的"
                                            : "参数 arr2 的单元格都是空的";
        const char* fix = !x_any ? "：参照列要有数，才能按它找最近的行来填补；请选有数的参照列（与待填列同样的行）"
                                 : "：待填列没有一个已知的数，无从填补空值；请至少在其中填上一个数，或选有数的列";
        vcore::raise(PyExc_ValueError, std::string(what) + fix);
    }
    return to_list(knn_fill(x, y, static_cast<long>(kv)));
}

}  // namespace seriescells
