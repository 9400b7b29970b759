// minIfs / maxIfs: the least or greatest value of a range at the positions where every
// (range, criterion) pair holds.
#include "vcore/text.hpp"
#include "statcells.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vcore/func.hpp"
#include "vcore/kept.hpp"
#include "vcore/reasons.hpp"
#include "vcore/runtime.hpp"

namespace statcells {
namespace {

// One range read by position: lists and tuples directly (bounds checked on every read,
// so a range changed by a value's own comparison is still read safely), 1-D numpy
// object arrays in place (their cells are the objects themselves; the array cannot
// change size while we hold it), other 1-D numpy arrays through tolist(), anything
// else by the runtime's indexing. A 1-D array of numpy's own type is measured from its
// fields and read (its buffer asked for) only by read(): a call answered from the kept
// columns reads no cell.
class Range {
public:
    explicit Range(py::handle obj) : obj_(py::reinterpret_borrow<py::object>(obj)) {
        PyObject* o = obj.ptr();
        if (PyList_Check(o)) {
            seq_ = obj_;
        } else if (PyTuple_Check(o)) {
            seq_ = obj_;
            tuple_ = true;
        } else if (is_vector(o)) {
            if (Py_TYPE(o) == py::detail::npy_api::get().PyArray_Type_) size_ = py::detail::array_proxy(o)->dimensions[0];
            else read();
        }
    }

    // Ready to read the cells (a no-op but for a 1-D array not read yet).
    void read() {
        if (size_ < 0) return;
        size_ = -1;
        if (!read_objects_in_place()) seq_ = obj_.attr("tolist")();
    }

    Py_ssize_t len() const {
        if (seq_) return tuple_ ? PyTuple_GET_SIZE(seq_.ptr()) : PyList_GET_SIZE(seq_.ptr());
        if (view_) return view_->shape[0];
        if (size_ >= 0) return size_;
        Py_ssize_t n = PyObject_Size(obj_.ptr());
        if (n < 0) throw py::error_already_set();
        return n;
    }

    // The value at position i: borrowed from a list, tuple or object array (valid until
    // Python code runs), otherwise held in `hold`.
    PyObject* at(Py_ssize_t i, py::object& hold) const {
        if (seq_) {
            if (tuple_) {
                if (i >= PyTuple_GET_SIZE(seq_.ptr())) vcore::raise(PyExc_IndexError, "tuple index out of range");
                return PyTuple_GET_ITEM(seq_.ptr(), i);
            }
            if (i >= PyList_GET_SIZE(seq_.ptr())) vcore::raise(PyExc_IndexError, "list index out of range");
            return PyList_GET_ITEM(seq_.ptr(), i);
        }
        if (view_) {
            if (i >= view_->shape[0]) vcore::raise(PyExc_IndexError, "index out of range");
            PyObject* v = *reinterpret_cast<PyObject* const*>(static_cast<const char*>(view_->buf) +
                                                               i * view_->strides[0]);
            return v ? v : Py_None;
        }
        py::int_ key(i);
        PyObject* v = PyObject_GetItem(obj_.ptr(), key.ptr());
        if (!v) throw py::error_already_set();
        hold = py::reinterpret_steal<py::object>(v);
        return v;
    }

private:
    struct Release {
        void operator()(Py_buffer* b) const {
            PyBuffer_Release(b);
            delete b;
        }
    };

    static bool is_vector(PyObject* o) {
        static PyObject* nd = py::object(vcore::import("numpy").attr("ndarray")).release().ptr();
        if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(nd))) return false;
        return py::detail::array_proxy(o)->nd == 1;
    }

    // An object array's cells through the buffer it exports (format "O"); false for
    // other element types, which tolist() converts to the runtime's numbers.
    bool read_objects_in_place() {
        auto* b = new Py_buffer{};
        if (PyObject_GetBuffer(obj_.ptr(), b, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
            delete b;
            PyErr_Clear();
            return false;
        }
        std::shared_ptr<Py_buffer> held(b, Release{});
        if (b->ndim != 1 || !b->format || std::string(b->format) != "O" || b->itemsize != sizeof(PyObject*))
            return false;
        view_ = std::move(held);
        return true;
    }

    py::object obj_;
    py::object seq_;  // list or tuple read directly
    bool tuple_ = false;
    Py_ssize_t size_ = -1;  // a 1-D array's length, until it is read
    std::shared_ptr<Py_buffer> view_;  // object array read in place
};

// EqRest / NeRest: "=" or "<>" followed by a text that is no number (compared as text);
// Blank / NotBlank: "=" or "<>" alone (Blank also for the empty text "").
enum class Op { Gt, Lt, Ge, Le, Ne, EqNum, EqText, EqValue, EqRest, NeRest, Blank, NotBlank };

// A criterion. The number after a comparison sign is converted on first use, so a
// criterion that is never reached never fails.
struct Criterion {
    Op op = Op::EqValue;
    py::object value;  // the criterion as given
    py::object rest;   // text after the sign
    py::object number;  // float(rest), once converted
    double d = 0;

    explicit Criterion(py::handle c) : value(py::reinterpret_borrow<py::object>(c)) {
        if (!PyUnicode_Check(c.ptr())) return;
        op = Op::EqText;
        Py_ssize_t n = PyUnicode_GET_LENGTH(c.ptr());
        if (n == 0) {
            op = Op::Blank;  // "" picks the empty cells, as "=" does (the spreadsheet's rule)
            return;
        }
        Py_UCS4 c0 = PyUnicode_READ_CHAR(c.ptr(), 0);
        Py_UCS4 c1 = n > 1 ? PyUnicode_READ_CHAR(c.ptr(), 1) : 0;
        Py_ssize_t skip = 1;
        if (c0 == '>' && c1 == '=') op = Op::Ge, skip = 2;
        else if (c0 == '<' && c1 == '=') op = Op::Le, skip = 2;
        else if (c0 == '<' && c1 == '>') op = Op::Ne, skip = 2;
        else if (c0 == '>') op = Op::Gt;
        else if (c0 == '<') op = Op::Lt;
        else if (c0 == '=') op = Op::EqNum;
        else return;
        rest = py::reinterpret_steal<py::object>(PyUnicode_Substring(c.ptr(), skip, n));
        if (!rest.ptr()) throw py::error_already_set();
    }

    void convert() {
        if (!rest || number || op == Op::EqRest || op == Op::NeRest || op == Op::Blank || op == Op::NotBlank) return;
        const bool equality = op == Op::Ne || op == Op::EqNum;
        if (equality && PyUnicode_GET_LENGTH(rest.ptr()) == 0) {
            op = op == Op::Ne ? Op::NotBlank : Op::Blank;
            return;
        }
        PyObject* f = PyFloat_FromString(rest.ptr());
        if (!f && equality && PyErr_ExceptionMatches(PyExc_ValueError)) {
            // "=北京", "<>abc": the text after the sign is what the cell is compared with
            PyErr_Clear();
            op = op == Op::Ne ? Op::NeRest : Op::EqRest;
            return;
        }
        if (!f) throw py::error_already_set();
        number = py::reinterpret_steal<py::object>(f);
        d = PyFloat_AS_DOUBLE(f);
    }
};

// A plain number whose double is exact: compared natively.
inline bool plain_number(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || x > (1LL << 53) || x < -(1LL << 53)) {
            PyErr_Clear();
            return false;
        }
        out = static_cast<double>(x);
        return true;
    }
    return false;
}

// The host's error values (#DIV/0!, #N/A, ...): the class of xloil.CellError, looked up
// once; nullptr where no host is loaded.
PyTypeObject* error_type() {
    static PyObject* type = nullptr;  // kept for the process
    static bool looked = false;
    if (!looked) {
        looked = true;
        PyObject* host = vcore::import_module("xloil");
        if (host) {
            type = PyObject_GetAttrString(host, "CellError");
            Py_DECREF(host);
        }
        if (!type || !PyType_Check(type)) Py_CLEAR(type);
        PyErr_Clear();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// An error value of the host (its members are instances of the class itself).
inline bool is_error(PyObject* v) {
    PyTypeObject* t = error_type();
    return t && Py_TYPE(v) == t;
}

bool runtime_test(PyObject* a, PyObject* b, int op) {
    py::object keep_a = py::reinterpret_borrow<py::object>(a);  // alive while Python code runs
    py::object keep_b = py::reinterpret_borrow<py::object>(b);
    PyObject* r = PyObject_RichCompare(a, b, op);
    if (!r) throw py::error_already_set();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

bool is_blank(PyObject* v) { return v == Py_None || (PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 0); }

bool text_equals(PyObject* v, PyObject* text) {
    if (PyUnicode_CheckExact(v)) return PyUnicode_Compare(v, text) == 0;
    return runtime_test(v, text, Py_EQ);
}

bool passes(Criterion& c, PyObject* v) {
    double x;
    // as in the spreadsheet, a criteria cell holding an error value matches no criterion
    // but that very error value
    if (is_error(v)) return c.op == Op::EqValue && v == c.value.ptr();
    c.convert();
    switch (c.op) {
        case Op::Blank: return is_blank(v);
        case Op::NotBlank: return !is_blank(v);
        case Op::EqRest: return text_equals(v, c.rest.ptr());
        case Op::NeRest: return !text_equals(v, c.rest.ptr());
        case Op::EqText:
            if (PyUnicode_CheckExact(v) && PyUnicode_CheckExact(c.value.ptr())) {
                if (v == c.value.ptr()) return true;
                return PyUnicode_GET_LENGTH(v) == PyUnicode_GET_LENGTH(c.value.ptr()) &&
                       PyUnicode_Compare(v, c.value.ptr()) == 0;
            }
            return runtime_test(v, c.value.ptr(), Py_EQ);
        case Op::EqValue: {
            double y;
            if (plain_number(v, x) && plain_number(c.value.ptr(), y)) return x == y;
            return runtime_test(v, c.value.ptr(), Py_EQ);
        }
        default:
            break;
    }
    // A blank or a text never passes a comparison with a number (the spreadsheet's rule):
    // one empty quantity in a ledger must not hide the answer.
    if ((c.op == Op::Gt || c.op == Op::Lt || c.op == Op::Ge || c.op == Op::Le) && (v == Py_None || PyUnicode_Check(v)))
        return false;
    if (plain_number(v, x)) {
        switch (c.op) {
            case Op::Gt: return x > c.d;
            case Op::Lt: return x < c.d;
            case Op::Ge: return x >= c.d;
            case Op::Le: return x <= c.d;
            case Op::Ne: return x != c.d;
            default: return x == c.d;
        }
    }
    int op = c.op == Op::Gt   ? Py_GT
             : c.op == Op::Lt ? Py_LT
             : c.op == Op::Ge ? Py_GE
             : c.op == Op::Le ? Py_LE
             : c.op == Op::Ne ? Py_NE
                              : Py_EQ;
    return runtime_test(v, c.number.ptr(), op);
}

bool ordering(Op op) { return op == Op::Gt || op == Op::Lt || op == Op::Ge || op == Op::Le; }

// The failure of testing cell `index` of criteria range `p` against its criterion, said
// as what to change: a criterion whose sign is not followed by a number, or a cell that
// cannot be ordered against the criterion's number (a blank or a text never gets here: it
// does not pass). Other failures are raised as they are.
[[noreturn]] void reword_test_failure(py::error_already_set& e, int pair, const Criterion& c, py::handle cell,
                                      Py_ssize_t index) {
    const bool numeric = ordering(c.op) || c.op == Op::Ne || c.op == Op::EqNum;
    if (e.matches(PyExc_ValueError) && numeric && c.rest && !c.number)
        vcore::raise_reason(PyExc_ValueError,
                            "参数 criterion{} 的条件 {} 中比较符号后面不是数字：请写成 >500、<=10、<>0 这样的形式，"
                            "或去掉符号按文本相等比较",
                            {py::int_(pair), vcore::short_repr(c.value)});
    if (!e.matches(PyExc_TypeError) || !ordering(c.op)) throw;
    py::object rule = vcore::short_repr(c.value);
    const std::string param = "criteria_range" + std::to_string(pair);
    vcore::raise_at_cell(PyExc_TypeError,
                         vcore::reason_text("参数 {} 的{} {} 不能按条件 {} 比较大小：请把它改成数字",
                                            {py::str(param), vcore::nth_cell(index), vcore::short_repr(cell), rule}),
                         param.c_str(), py::none(), index, cell);
}

// An error value met in excel_range at a matching position: the formula's answer.
struct ErrorCell {
    py::object error;
    Py_ssize_t index;
};

// ---- over kept columns ---------------------------------------------------------------
// When every range of a call is a sealed host array kept as typed columns, the positions
// are tested column by column on doubles and text ids, and the least or greatest value
// is found in one pass over the values' doubles. The answers are those of the cell-by-
// cell reading below; a criterion that could fail or run Python code (a sign followed by
// no number, a value of another kind) is left to that reading.

using Column = std::shared_ptr<const vcore::KeptColumn>;
using T = vcore::KeptColumn;

// m[i] &= whether cell i of `col` passes `c` (an empty `m`: set to it); with `pos`,
// m[j] &= whether cell pos[j] passes, for the `m.size()` positions given, read from
// `at` (the column's cells gathered at those positions) when given. False when the
// criterion is left to the cell-by-cell reading.
bool narrow(const vcore::KeptColumn& col, Criterion& c, std::vector<uint8_t>& m, const uint32_t* pos = nullptr,
            const vcore::KeptColumn::Gathered* at = nullptr) {
    try {
        c.convert();
    } catch (py::error_already_set&) {
        return false;  // raised again, at its position, by the cell-by-cell reading
    }
    const size_t n = col.size();
    const uint8_t* tag = at ? at->tag.data() : col.tag.data();
    const double* num = at ? at->number.data() : col.number.data();
    const int32_t* tid = at ? at->text.data() : col.text.data();
    uint8_t* out = m.data();
    const bool first = !pos && m.empty();  // the first criterion sets the positions, the others narrow them
    if (first) {
        m.resize(n);
        out = m.data();
    }
    auto cell = [&](size_t i) { return col.cell(at ? pos[i] : i); };  // the cell read as tag[i]
    auto each = [&](auto&& test) {
        if (at)
            for (size_t j = 0, k = m.size(); j < k; ++j) out[j] &= static_cast<uint8_t>(test(j));
        else if (pos)
            for (size_t j = 0, k = m.size(); j < k; ++j) out[j] &= static_cast<uint8_t>(test(pos[j]));
        else if (first)
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(test(i));
        else
            for (size_t i = 0; i < n; ++i) out[i] &= static_cast<uint8_t>(test(i));
    };
    double y;
    switch (c.op) {
        case Op::EqValue: {
            PyObject* v = c.value.ptr();
            if (plain_number(v, y)) each([&](size_t i) { return tag[i] == T::Number && num[i] == y; });
            else if (v == Py_None) each([&](size_t i) { return tag[i] == T::Blank; });
            else if (is_error(v)) each([&](size_t i) { return tag[i] == T::Error && cell(i) == v; });
            else return false;
            return true;
        }
        case Op::EqText:
        case Op::EqRest:
        case Op::NeRest: {
            PyObject* text = c.op == Op::EqText ? c.value.ptr() : c.rest.ptr();
            if (!PyUnicode_CheckExact(text)) return false;
            const int32_t id = col.text_id(text);
            if (c.op == Op::NeRest)
                each([&](size_t i) { return tag[i] != T::Error && !(tag[i] == T::Text && tid[i] == id); });
            else
                each([&](size_t i) { return tag[i] == T::Text && id >= 0 && tid[i] == id; });
            return true;
        }
        case Op::Blank:
        case Op::NotBlank: {
            const int32_t e = col.empty_text;
            const bool want = c.op == Op::Blank;
            each([&](size_t i) {
                if (tag[i] == T::Error) return false;
                const bool blank = tag[i] == T::Blank || (tag[i] == T::Text && e >= 0 && tid[i] == e);
                return blank == want;
            });
            return true;
        }
        default:
            break;
    }
    const double d = c.d;
    switch (c.op) {
        case Op::Gt: each([&](size_t i) { return tag[i] == T::Number && num[i] > d; }); break;
        case Op::Lt: each([&](size_t i) { return tag[i] == T::Number && num[i] < d; }); break;
        case Op::Ge: each([&](size_t i) { return tag[i] == T::Number && num[i] >= d; }); break;
        case Op::Le: each([&](size_t i) { return tag[i] == T::Number && num[i] <= d; }); break;
        case Op::EqNum: each([&](size_t i) { return tag[i] == T::Number && num[i] == d; }); break;
        // a blank or a text is unequal to a number; an error value passes nothing
        case Op::Ne: each([&](size_t i) { return tag[i] == T::Number ? num[i] != d : tag[i] != T::Error; }); break;
        default: return false;
    }
    return true;
}

py::object kept_min_max(py::handle values, const std::vector<py::handle>& ranges, std::vector<Criterion>& criteria,
                        Py_ssize_t n, bool greatest) {
    Column vals = vcore::KeptColumn::of(values.ptr(), error_type());
    if (!vals || static_cast<Py_ssize_t>(vals->size()) != n) return py::object();
    std::vector<Column> cols;
    for (py::handle r : ranges) {
        Column c = r.ptr() == values.ptr() ? vals : vcore::KeptColumn::of(r.ptr(), error_type());
        if (!c || static_cast<Py_ssize_t>(c->size()) != n) return py::object();
        cols.push_back(std::move(c));
    }
    // A criterion of equality with a text picks the positions that hold the text (the
    // column's cells grouped by text once): the other criteria and the values are read
    // at those positions only. The least such group is taken.
    int driver = -1;
    int32_t driver_text = -1;
    const uint32_t* pos = nullptr;
    size_t npos = 0;
    for (size_t p = 0; p < cols.size(); ++p) {
        Criterion& c = criteria[p];
        try {
            c.convert();
        } catch (py::error_already_set&) {
            return py::object();  // raised again, at its position, by the cell-by-cell reading
        }
        if (c.op != Op::EqText && c.op != Op::EqRest) continue;
        PyObject* text = c.op == Op::EqText ? c.value.ptr() : c.rest.ptr();
        if (!PyUnicode_CheckExact(text)) continue;
        const uint32_t* first;
        size_t count;
        const int32_t id = cols[p]->text_id(text);
        if (!cols[p]->positions_of_text(id, first, count)) continue;
        if (driver < 0 || count < npos) {
            driver = static_cast<int>(p);
            driver_text = id;
            pos = first;
            npos = count;
        }
    }
    // the other columns' cells at those positions, gathered once for every later call
    // with the same text: a short run read instead of the whole columns
    std::vector<std::shared_ptr<const T::Gathered>> at(cols.size());
    std::shared_ptr<const T::Gathered> vals_at;
    if (driver >= 0 && npos > 0) {
        for (size_t p = 0; p < cols.size(); ++p)
            if (static_cast<int>(p) != driver) at[p] = cols[p]->gathered_at(cols[driver], driver_text);
        vals_at = vals->gathered_at(cols[driver], driver_text);
    }
    // The values' own column compared with numbers (">"&B2, "<=100") beside the text:
    // the matching cells are a run of the group's numbers in ascending order, and the
    // least or greatest is found by two binary searches (no error value or blank passes
    // such a comparison, so none can be the answer).
    if (vals_at) {
        bool ordered_only = true;
        for (size_t p = 0; p < cols.size() && ordered_only; ++p)
            if (static_cast<int>(p) != driver)
                ordered_only = cols[p] == vals && ordering(criteria[p].op) && criteria[p].d == criteria[p].d;
        if (ordered_only && cols.size() > 1) {
            const auto& s = vals_at->by_value(pos);
            auto above = [&](double x) {  // every lower bound holds
                for (size_t p = 0; p < cols.size(); ++p) {
                    if (static_cast<int>(p) == driver) continue;
                    const Criterion& c = criteria[p];
                    if ((c.op == Op::Gt && !(x > c.d)) || (c.op == Op::Ge && !(x >= c.d))) return false;
                }
                return true;
            };
            auto below = [&](double x) {  // every upper bound holds
                for (size_t p = 0; p < cols.size(); ++p) {
                    if (static_cast<int>(p) == driver) continue;
                    const Criterion& c = criteria[p];
                    if ((c.op == Op::Lt && !(x < c.d)) || (c.op == Op::Le && !(x <= c.d))) return false;
                }
                return true;
            };
            bool lower = false, upper = false;  // whether a criterion bounds the values from below, from above
            for (size_t p = 0; p < cols.size(); ++p) {
                if (static_cast<int>(p) == driver) continue;
                lower = lower || criteria[p].op == Op::Gt || criteria[p].op == Op::Ge;
                upper = upper || criteria[p].op == Op::Lt || criteria[p].op == Op::Le;
            }
            // each search only where a bound is given (the values are read far apart: each
            // step of a search may wait on the memory)
            using E = std::pair<double, uint32_t>;
            auto first = lower ? std::partition_point(s.begin(), s.end(), [&](const E& e) { return !above(e.first); })
                               : s.begin();
            auto last = upper ? std::partition_point(first, s.end(), [&](const E& e) { return below(e.first); })
                              : s.end();
            if (first == last) return py::int_(0);
            if (greatest) {  // the first position among the greatest values
                const double top = std::prev(last)->first;
                first = std::partition_point(first, last, [&](const E& e) { return e.first < top; });
            }
            return py::reinterpret_borrow<py::object>(vals->cell(first->second));
        }
    }
    static const uint32_t nowhere = 0;
    if (driver >= 0 && npos == 0) pos = &nowhere;  // no cell holds the text: the others are still checked
    static std::vector<uint8_t> mask;  // reused: no fresh pages per call (no Python code runs while it is used)
    mask.clear();
    if (driver >= 0) mask.assign(npos, 1);
    for (size_t p = 0; p < cols.size(); ++p)
        if (static_cast<int>(p) != driver &&
            !narrow(*cols[p], criteria[p], mask, driver >= 0 ? pos : nullptr, at[p].get()))
            return py::object();
    const uint8_t* tag = vals_at ? vals_at->tag.data() : vals->tag.data();
    const double* num = vals_at ? vals_at->number.data() : vals->number.data();
    const uint8_t* m = mask.data();
    long best = -1;
    double bd = 0;
    const size_t count = driver >= 0 ? npos : static_cast<size_t>(n);
    for (size_t j = 0; j < count; ++j) {
        if (!m[j]) continue;
        const size_t i = driver >= 0 ? pos[j] : j;  // the cell's position
        const size_t r = vals_at ? j : i;           // where it is read
        const uint8_t t = tag[r];
        if (t == T::Number) {
            const double d = num[r];
            if (best < 0 || (greatest ? d > bd : d < bd)) {
                best = static_cast<long>(i);
                bd = d;
            }
        } else if (t == T::Error) {
            throw ErrorCell{py::reinterpret_borrow<py::object>(vals->cell(i)), static_cast<Py_ssize_t>(i)};
        }
    }
    if (best < 0) return py::int_(0);
    return py::reinterpret_borrow<py::object>(vals->cell(static_cast<size_t>(best)));
}

// min()/max() of the runtime over the values, in order: the first extreme value wins.
// Plain numbers are compared natively, anything else by the runtime.
py::object extreme(const std::vector<py::object>& values, bool greatest) {
    PyObject* best = values[0].ptr();
    double bd = 0;
    bool best_plain = plain_number(best, bd);
    for (size_t i = 1; i < values.size(); ++i) {
        PyObject* v = values[i].ptr();
        double d;
        bool better;
        if (best_plain && plain_number(v, d)) {
            better = greatest ? d > bd : d < bd;
        } else {
            int r = PyObject_RichCompareBool(v, best, greatest ? Py_GT : Py_LT);
            if (r < 0) throw py::error_already_set();
            better = r == 1;
        }
        if (better) {
            best = v;
            best_plain = plain_number(best, bd);
        }
    }
    return py::reinterpret_borrow<py::object>(best);
}

// The (range, criterion) pairs of a call, and the ranges' sizes checked against the
// values' (every range the formula uses holds one cell per position, as in the
// spreadsheet: a range of another size, or a range without its criterion, is refused
// naming both).
struct Pairs {
    std::vector<py::handle> ranges;
    std::vector<py::object> made;  // the one-cell ranges that stand for an empty cell the host passed as nothing
    std::vector<Criterion> criteria;
    std::vector<int> number;  // as the formula counts its (range, criterion) pairs
};

[[noreturn]] void raise_size(const char* name, Py_ssize_t got, Py_ssize_t want) {
    vcore::raise_reason(PyExc_ValueError,
                        "#VALUE 错误: 范围和所有条件范围必须是相同大小：参数 {} 有 {} 个单元格，参数 excel_range 有 {} 个，"
                        "请把 {} 改成与 excel_range 同样行数的区域",
                        {py::str(name), py::int_(got), py::int_(want), py::str(name)});
}

[[noreturn]] void raise_missing_criterion(int pair) {
    py::int_ k(pair);
    vcore::raise_reason(PyExc_ValueError,
                        "参数 criteria_range{} 后面缺少条件 criterion{}：请在它后面写上条件（如 \"北京\" 或 \">100\"），"
                        "或删去这个范围",
                        {k, k});
}

// A list of one empty cell, the range that the host passes as nothing when it names one
// cell that holds nothing.
py::object one_empty_cell() {
    PyObject* one = PyList_New(1);
    if (!one) throw py::error_already_set();
    Py_INCREF(Py_None);
    PyList_SET_ITEM(one, 0, Py_None);
    return py::reinterpret_steal<py::object>(one);
}

// On the published formulas' path (`cells`) the second pair is read as every later one:
// the host gives an empty cell as nothing, a criterion cell or a one-cell range alike, so
// only a criterion the formula leaves out is missing, and that is said before the size of
// its range. A range passed as nothing beside a criterion that is something is one empty
// cell (compared, and sized against the others, as a filled one is); beside a criterion
// that is nothing too, the pair cannot be told from none at all and adds none, as a range
// of no cells adds none (the host runner, which knows the formula, passes such a one-cell
// range as the cell it is).
Pairs pairs_of(vcore::Args& a, Py_ssize_t n, bool cells) {
    Pairs p;
    // criterion: an empty handle when the call leaves it out
    auto add = [&](py::handle range, py::handle criterion, int pair) {
        Py_ssize_t got = 0;
        if (cells) {
            // a criterion the formula leaves out is said first, whatever its range holds
            // (no size of a range without its criterion is worth comparing)
            if (!criterion && pair > 1) raise_missing_criterion(pair);
            if (range.is_none() && pair > 1) {
                if (criterion.is_none()) return;
                p.made.push_back(one_empty_cell());
                range = p.made.back();
            }
            got = range.is_none() ? 0 : Range(range).len();
            if (got == 0 && pair > 1) return;
        }
        // a direct call checks the first two ranges before their criteria (a range among
        // its further arguments may be a value of no length: its missing criterion comes first)
        const bool range_first = !cells && pair <= 2;
        if (!criterion && !range_first) raise_missing_criterion(pair);
        if (!cells) got = Range(range).len();
        if (got != n) {
            const std::string name = "criteria_range" + std::to_string(pair);
            raise_size(name.c_str(), got, n);
        }
        if (!criterion) raise_missing_criterion(pair);
        p.ranges.push_back(range);
        p.criteria.emplace_back(criterion);
        p.number.push_back(pair);
    };
    add(a[1], a[2], 1);
    if (cells) {
        if (a.was_given(3) || a.was_given(4)) add(a[3], a.was_given(4) ? py::handle(a[4]) : py::handle(), 2);
    } else {
        py::handle range2 = a[3], criterion2 = a[4];
        int range2_set = PyObject_IsTrue(range2.ptr());
        if (range2_set < 0) throw py::error_already_set();
        // every criterion counts as it does in the first pair: 0 picks the zeros, FALSE the
        // FALSE cells, "" the empty texts (never a pair dropped for a criterion that reads false)
        if (range2_set) add(range2, criterion2.is_none() ? py::handle() : criterion2, 2);
    }
    py::tuple extra = a.varargs;
    const Py_ssize_t ne = static_cast<Py_ssize_t>(extra.size());
    for (Py_ssize_t k = 0; k < ne; k += 2)
        add(extra[k], k + 1 < ne ? py::handle(extra[k + 1]) : py::handle(), 3 + static_cast<int>(k / 2));
    return p;
}

py::object evaluate_cells(vcore::Args& a, Pairs& pairs, Py_ssize_t n, bool greatest) {
    Range values(a[0]);
    values.read();
    std::vector<Range> ranges;
    for (py::handle r : pairs.ranges) ranges.emplace_back(r).read();
    std::vector<py::object> filtered;
    py::object hold;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool match = true;
        for (size_t p = 0; p < ranges.size() && match; ++p) {
            py::object cell = py::reinterpret_borrow<py::object>(ranges[p].at(i, hold));
            try {
                match = passes(pairs.criteria[p], cell.ptr());
            } catch (py::error_already_set& e) {
                reword_test_failure(e, pairs.number[p], pairs.criteria[p], cell, i);
            }
        }
        if (!match) continue;
        // as the spreadsheet's own MINIFS: blank and text cells of the values are passed
        // over, an error value is the answer
        PyObject* v = values.at(i, hold);
        if (v == Py_None || PyUnicode_Check(v)) continue;
        if (is_error(v)) throw ErrorCell{py::reinterpret_borrow<py::object>(v), i};
        filtered.push_back(py::reinterpret_borrow<py::object>(v));
    }
    if (filtered.empty()) return py::int_(0);
    return extreme(filtered, greatest);
}

py::object evaluate(vcore::Args& a, bool greatest, bool cells) {
    error_type();  // looked up before any cell is read
    if (cells) {
        // The host passes a one-cell range that holds nothing as nothing, which the range
        // conversion makes no cells at all; excel_range and criteria_range1 name one cell
        // at the least, so such a one is one empty cell (a range of three beside it is
        // told as one of a different size, not of none).
        for (size_t i = 0; i < 2 && i < a.size(); ++i)
            if (Range(a[i]).len() == 0) a[i] = one_empty_cell();
    }
    Py_ssize_t n = Range(a[0]).len();
    Pairs pairs = pairs_of(a, n, cells);
    if (py::object kept = kept_min_max(a[0], pairs.ranges, pairs.criteria, n, greatest)) return kept;
    return evaluate_cells(a, pairs, n, greatest);
}

// The spreadsheet's #VALUE! error, as the host shows it; a text where no host is loaded.
py::object value_error() {
    try {
        return vcore::import("xloil").attr("CellError").attr("Value");
    } catch (py::error_already_set&) {
        return py::str("#VALUE!");
    }
}

}  // namespace

py::object min_max(vcore::Args& a, bool greatest, bool cells) {
    const char* prefix = greatest ? "Error evaluating MAXIFS function: " : "Error evaluating MINIFS function: ";
    try {
        return evaluate(a, greatest, cells);
    } catch (ErrorCell& e) {
        vcore::print_text(vcore::concat(
            {py::str(prefix), vcore::reason_text("参数 excel_range 的第 {} 个单元格是错误值 {}：请先改正这个单元格，"
                                                 "或用条件把它所在的行排除",
                                                 {py::int_(e.index + 1), e.error})}));
        return e.error;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vcore::print_text(vcore::concat({py::str(prefix), e.value()}));
        return value_error();
    }
}

}  // namespace statcells
