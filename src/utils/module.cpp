// vantorpy.utils: the helper module shared by the deliverables (status texts, message
// boxes, sheets, colours, decorators for workbook commands, date and table helpers).
#include <pybind11/pybind11.h>

#include "dates.hpp"
#include "vcore/vcore.hpp"

namespace py = pybind11;
using namespace vcore;

namespace {

// Module name given to the functions defined here, and the fallback __module__ of a wrapped
// function that has none.
const char* kModule = "vantorpy.utils";

// Red is the low byte. Example: COLOR1 = 68 + 256*114 + 65536*196 = 12874308.
long rgb(long r, long g, long b) { return r + 256 * g + 65536 * b; }

// xloil is looked up at each call rather than when this module is imported.
py::object xlo() { return vcore::import("xloil"); }

void show_message(const py::object& content, const py::object& title) {
    // Content is turned into str before it is shown; 0 is the message box style argument.
    vcore::import("win32ui").attr("MessageBox")(py::str(content), title, 0);
}

// The parameters of a wrapped command, copied so that the host sees the same signature.
std::vector<Param> params_of(py::handle fn) {
    // Only each parameter's name and default are taken; a parameter without a default leaves
    // default_value unset.
    std::vector<Param> out;
    py::object sig = vcore::import("inspect").attr("signature")(fn);
    py::object empty = vcore::import("inspect").attr("Parameter").attr("empty");
    for (auto item : sig.attr("parameters").attr("values")()) {
        Param p;
        p.name = py::str(item.attr("name"));
        py::object d = item.attr("default");
        if (!d.is(empty)) p.default_value = d;
        out.push_back(p);
    }
    return out;
}

// __qualname__ falls back to __name__, and has_doc is false when __doc__ is None, so the built
// function carries no docstring.
FuncSpec wrapper_spec(py::handle fn) {
    FuncSpec s;
    // C++ texts here only build the function; wrap_like puts the exact texts back
    s.name = utf8(fn.attr("__name__"));
    s.qualname = utf8(py::getattr(fn, "__qualname__", fn.attr("__name__")));
    py::object doc = py::getattr(fn, "__doc__", py::none());
    s.has_doc = !doc.is_none();
    if (s.has_doc) s.doc = utf8(doc);
    s.params = params_of(fn);
    return s;
}

// A wrapper of `fn` that carries its name, qualified name and docstring exactly (any
// code point, a lone surrogate too).
py::object wrap_like(py::handle fn, Body body) {
    // The module text falls back to this module's name when fn has no __module__.
    py::object wrapper =
        make_function(wrapper_spec(fn), std::move(body), utf8(py::getattr(fn, "__module__", py::str(kModule))));
    py::object name = fn.attr("__name__");
    py::setattr(wrapper, "__name__", name);
    py::setattr(wrapper, "__qualname__", py::getattr(fn, "__qualname__", name));
    py::setattr(wrapper, "__doc__", py::getattr(fn, "__doc__", py::none()));
    py::setattr(wrapper, "__module__", py::getattr(fn, "__module__", py::str(kModule)));
    return wrapper;
}

// Each collected value is passed positionally, in order.
py::object call_with(py::handle fn, Args& a) {
    py::list pos;
    for (auto& v : a.values) pos.append(v);
    return fn(*py::tuple(pos));
}

// Copy what the host or a decorator attached to the wrapped function (its registration
// record among them) onto the wrapper, and point __wrapped__ at it.
void carry_attributes(py::handle wrapped, py::handle wrapper) {
    // Only keys the wrapper lacks are copied, so its own attributes win; if either side has no
    // __dict__, nothing is copied but __wrapped__ is still set.
    py::object src = py::getattr(wrapped, "__dict__", py::none());
    py::object dst = py::getattr(wrapper, "__dict__", py::none());
    if (!src.is_none() && !dst.is_none()) {
        py::dict d = dst.cast<py::dict>();
        for (auto kv : src.cast<py::dict>())
            if (!d.contains(kv.first)) d[kv.first] = kv.second;
    }
    py::setattr(wrapper, "__wrapped__", wrapped);
}

py::str error_text(py::error_already_set& e) { return error_message(e.value()); }

}  // namespace

PYBIND11_MODULE(utils, m) {
    // Frames shown one a second while work of unknown length runs.
    m.attr("ANIMATION") = py::make_tuple("处理中 ◐", "处理中 ◓", "处理中 ◑", "处理中 ◒");
    m.attr("READIND_ANIMATION") = py::make_tuple("朗读中 .", "朗读中 ..", "朗读中 ...", "朗读中 ....");

    // Excel colour numbers (r + 256 g + 65536 b).
    m.attr("COLOR1") = rgb(68, 114, 196);
    m.attr("COLOR2") = rgb(237, 125, 49);
    m.attr("COLOR3") = rgb(165, 165, 165);
    m.attr("COLOR4") = rgb(255, 192, 0);
    m.attr("COLOR5") = rgb(91, 155, 213);
    m.attr("COLOR6") = rgb(112, 173, 71);
    m.attr("COLOR_T_BG") = rgb(31, 78, 121);
    m.attr("COLOR_TT_BG") = rgb(221, 235, 247);
    m.attr("COLOR_WHITE") = rgb(255, 255, 255);
    // Built from the module attributes just set, so the list always matches COLOR1 to COLOR6.
    m.attr("COLOR_CHART_LIST") = py::make_tuple(m.attr("COLOR1"), m.attr("COLOR2"), m.attr("COLOR3"),
                                                m.attr("COLOR4"), m.attr("COLOR5"), m.attr("COLOR6"));

    {
        FuncSpec s;
        s.name = "RGB";
        s.doc = "Excel 颜色值: r + 256*g + 65536*b";
        s.params = {arg("r"), arg("g"), arg("b")};
        // Each component must be an int but not a bool, and must lie in 0 to 255, an overflowing
        // int included, else ValueError naming the component. Example: RGB(255, 0, 0) returns 255.
        def(m, s, [](Args& a) -> py::object {
            long v[3];
            const char* names[3] = {"r", "g", "b"};
            for (int i = 0; i < 3; ++i) {
                py::object x = a[i];
                    if (!PyLong_Check(x.ptr()) || PyBool_Check(x.ptr())) raise_arg_type(names[i], "int", x);
                int overflow = 0;
                v[i] = PyLong_AsLongAndOverflow(x.ptr(), &overflow);
                if (v[i] == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (overflow || v[i] < 0 || v[i] > 255) raise(PyExc_ValueError, std::string(names[i]) + " 必须在 0 到 255 之间");
            }
            return py::int_(rgb(v[0], v[1], v[2]));
        });
    }
    {
        FuncSpec s;
        s.name = "color_name_to_rgb";
        s.doc = "颜色名称（如 'red'、'#FF0000'）转为 Excel 颜色值";
        s.params = {arg("name")};
        def(m, s, [](Args& a) -> py::object {
            // matplotlib gives components from 0 to 1; each is scaled and rounded to nearest.
            // Example: 0.5 gives 127.5 + 0.5 = 128, and "red" gives 255.
            py::tuple c = vcore::import("matplotlib.colors").attr("to_rgb")(a[0]);
            auto comp = [&](int i) { return static_cast<long>(c[i].cast<double>() * 255.0 + 0.5); };
            return py::int_(rgb(comp(0), comp(1), comp(2)));
        });
    }
    {
        FuncSpec s;
        s.name = "formatter";
        s.doc = "数字按千分位和小数位格式化为文本，其他值原样转为文本";
        s.params = {arg("value"), arg("decimals", py::int_(2))};
        def(m, s, [](Args& a) -> py::object {
            py::object v = a[0];
            // Only int and float values are formatted; bools are ints and are excluded, so True
            // becomes "True". Example: 1234.5 with decimals 2 uses ",.2f" and gives "1,234.50".
            if ((PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr())) {
                py::object decimals = a[1];
                if (!PyLong_Check(decimals.ptr()) || PyBool_Check(decimals.ptr()))
                    raise_arg_type("decimals", "int", decimals);
                // the runtime's own format refuses a precision it cannot give
                PyObject* spec = PyUnicode_FromFormat(",.%Sf", decimals.ptr());
                if (!spec) throw py::error_already_set();
                return vcore::import("builtins").attr("format")(v, py::reinterpret_steal<py::object>(spec));
            }
            // None becomes an empty text, not "None".
            return v.is_none() ? py::str("") : py::str(v);
        });
    }
    {
        FuncSpec s;
        s.name = "print_status";
        s.doc = "在 Excel 状态栏显示文本";
        s.params = {arg("text")};
        def(m, s, [](Args& a) -> py::object {
            // Whatever value is given is assigned to StatusBar unchanged.
            xlo().attr("app")().attr("StatusBar") = a[0];
            return py::none();
        });
    }
    {
        FuncSpec s;
        s.name = "MsgBox";
        s.doc = "弹出消息框，关闭后返回";
        s.params = {arg("content", py::str("")), arg("title", py::str("提示"))};
        def(m, s, [](Args& a) -> py::object {
            show_message(a[0], a[1]);
            return py::none();
        });
    }
    {
        FuncSpec s;
        s.name = "create_sheet";
        s.doc = "在活动工作簿最前面新建工作表并激活，返回该工作表（名字已被占用时加上 (2)、(3)…）";
        s.params = {arg("name")};
        def(m, s, [](Args& a) -> py::object {
            py::object wb = xlo().attr("active_workbook")();
            py::object sheets = wb.attr("worksheets");
            py::object first = py::none();
            // The new sheet goes before the current first one; in a workbook with no sheets,
            // before is None.
            if (py::len(sheets) > 0) first = sheets[py::int_(0)];
            // A name that is taken already gets the first free " (2)", " (3)" ... (sheet
            // names are compared without regard to case, as Excel does).
            py::set taken;
            for (auto ws : sheets) taken.add(py::str(ws.attr("name")).attr("casefold")());
            py::object name = a[0];
            // Suffixes are tried only for a str name, and each is built from the original name.
            // Example: with "Data" and "data (2)" taken, "Data (3)" is used.
            for (int k = 2; PyUnicode_Check(name.ptr()) && taken.contains(name.attr("casefold")()); ++k)
                name = a[0] + py::str(" (" + std::to_string(k) + ")");
            py::dict kw;
            kw["before"] = first;
            // The sheet is added, then activated, and returned.
            py::object ws = wb.attr("add")(name, **kw);
            ws.attr("activate")();
            return ws;
        });
    }
    {
        FuncSpec s;
        s.name = "catch_and_log";
        s.doc =
            "命令装饰器：捕获命令中的异常并写入日志；return_type 为 \"msg\" 时再用消息框告诉用户"
            "（有 msg 时显示 msg）。";
        s.params = {arg("return_type", py::str("msg")), arg("msg", py::none())};
        // catch_and_log(return_type, msg) returns a decorator, and the decorator returns the
        // wrapper of the command it is given.
        def(m, s, [](Args& a) -> py::object {
            py::object return_type = a[0], msg = a[1];
            FuncSpec d;
            d.name = "decorator";
            d.qualname = "catch_and_log.<locals>.decorator";
            d.has_doc = false;
            d.params = {arg("func")};
            return make_function(
                d,
                [return_type, msg](Args& b) -> py::object {
                    py::object fn = b[0];
                    py::object wrapper = wrap_like(fn, [fn, return_type, msg](Args& c) -> py::object {
                        try {
                            // Only Python exceptions are caught; anything else leaves the wrapper
                            // unchanged.
                            return call_with(fn, c);
                        } catch (py::error_already_set& e) {
                            // every text stays a text of the runtime: a command's name or
                            // error text may hold any code point
                            py::str text = error_text(e);
                            py::object tb = vcore::import("traceback");
                            // The full traceback is logged under the command's name, or "?" when
                            // it has none.
                            py::object detail = py::str("").attr("join")(tb.attr("format_exception")(e.value()));
                            log("error", concat({py::getattr(fn, "__name__", py::str("?")), py::str(" 出错: "), detail}));
                            // "msg" shows a box and returns None, "str" returns the error text,
                            // and any other return_type returns None after logging.
                            py::str kind = text_of(return_type);
                            if (PyUnicode_CompareWithASCIIString(kind.ptr(), "msg") == 0) {
                                py::object shown = msg.is_none() ? py::object(concat({py::str("出错了: "), text})) : msg;
                                // A message box that cannot be shown is only logged, so the
                                // command still returns None.
                                try {
                                    show_message(shown, py::str("错误"));
                                } catch (py::error_already_set& e2) {
                                    log("error", concat({py::str("无法显示消息框: "), error_text(e2)}));
                                }
                                return py::none();
                            }
                            if (PyUnicode_CompareWithASCIIString(kind.ptr(), "str") == 0) return text;
                            return py::none();
                        }
                    });
                    // Attributes are copied only after wrapping, so they are not overwritten by
                    // wrap_like.
                    carry_attributes(fn, wrapper);
                    return wrapper;
                },
                kModule);
        });
    }
    {
        FuncSpec s;
        s.name = "paused";
        s.doc = "命令装饰器：命令运行期间暂停屏幕刷新和事件，结束后恢复。";
        s.params = {arg("func")};
        def(m, s, [](Args& a) -> py::object {
            py::object fn = a[0];
            py::object wrapper = wrap_like(
                fn,
                [fn](Args& c) -> py::object {
                    // The current ScreenUpdating and EnableEvents are saved before both are turned
                    // off, so the command ends with them as they were and not forced on.
                    py::object app;
                    py::object screen, events;
                    try {
                        app = xlo().attr("app")();
                        screen = app.attr("ScreenUpdating");
                        events = app.attr("EnableEvents");
                        app.attr("ScreenUpdating") = false;
                        app.attr("EnableEvents") = false;
                    } catch (py::error_already_set&) {
                        // An empty app makes Restore do nothing.
                        app = py::object();  // no host application: run the command as is
                    }
                    // The destructor runs when the command returns or throws and puts the saved
                    // values back; its own errors are dropped so the caller sees the command's
                    // result or exception.
                    struct Restore {
                        py::object& app;
                        py::object& screen;
                        py::object& events;
                        ~Restore() {
                            if (!app) return;
                            try {
                                app.attr("ScreenUpdating") = screen;
                                app.attr("EnableEvents") = events;
                            } catch (py::error_already_set&) {
                            }
                        }
                    } restore{app, screen, events};
                    return call_with(fn, c);
                });
            carry_attributes(fn, wrapper);
            return wrapper;
        });
    }
    {
        FuncSpec s;
        s.name = "date_str_to_dt";
        s.doc = "单元格的值（文本、Excel 日期序号、日期或日期时间）转为日期或日期时间";
        s.params = {arg("value")};
        // All parsing and error wording is done by to_date.
        def(m, s, [](Args& a) -> py::object { return vutils::to_date(a[0]); });
    }
    {
        FuncSpec s;
        s.name = "load_to_dataframe";
        s.doc = "二维数组（第一行为列名）转为 DataFrame";
        s.params = {arg("array")};
        def(m, s, [](Args& a) -> py::object {
            py::object arr = a[0];
            // Arrays and anything else with tolist are converted first; each row is copied into
            // its own list.
            if (py::hasattr(arr, "tolist")) arr = arr.attr("tolist")();
            py::list rows;
            for (auto r : arr) rows.append(py::list(py::reinterpret_borrow<py::object>(r)));
            // Input with only a header row gives a DataFrame with columns and no rows.
            if (py::len(rows) == 0) raise(PyExc_ValueError, "数据为空，缺少标题行");
            py::list header = rows[0];
            py::list data;
            for (size_t i = 1; i < py::len(rows); ++i) data.append(rows[i]);
            py::dict kw;
            kw["columns"] = header;
            return vcore::import("pandas").attr("DataFrame")(data, **kw);
        });
    }

    // Exactly the names listed here are exported by a star import.
    m.attr("__all__") = py::make_tuple(
        "ANIMATION", "READIND_ANIMATION", "catch_and_log", "paused", "create_sheet", "MsgBox", "print_status", "RGB",
        "COLOR1", "COLOR2", "COLOR3", "COLOR4", "COLOR5", "COLOR6", "COLOR_T_BG", "COLOR_TT_BG", "COLOR_WHITE",
        "COLOR_CHART_LIST", "color_name_to_rgb", "formatter", "date_str_to_dt", "load_to_dataframe");
}
