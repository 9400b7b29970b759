// The places tab: the table of named places and its add, edit and delete
// commands with their small entry window.
#include <algorithm>
#include <cmath>

#include "ribbon.hpp"

namespace ribbon {
using namespace vcore;
using namespace pybind11::literals;

namespace {

// These are the column order of the places table and the dict keys of each place. Index 0 is name,
// 1 is longitude and 2 is latitude, both here and in the entry window.
const char* const kKeys[3] = {"name", "longitude", "latitude"};

// The places list of the record: the stored list, or a new empty list when
// "geo" is missing or holds no list (an empty text or object written by hand).
py::list places_list(const py::object& config) {
    py::object geo = config.attr("get")("geo", py::none());
    // The stored list object itself is returned, not a copy. Appending to it or popping from it
    // therefore changes the record's list before it is written back under "geo".
    if (py::isinstance<py::list>(geo)) return py::reinterpret_borrow<py::list>(geo);
    return py::list();
}

// A place is a dict with exactly these three keys, the shape that refill and the edit window read
// back with get.
py::dict make_place(py::object name, py::object longitude, py::object latitude) {
    py::dict place;
    place["name"] = name;
    place["longitude"] = longitude;
    place["latitude"] = latitude;
    return place;
}

py::object refill(const DialogP& d) {
    // Row ids are list positions as text ("0", "1" ...). Edit and delete parse them back to index
    // the places list, so the table must be rebuilt after every change to the list.
    return callback(nested("load_geo_data_to_treeview"), {}, [d](Args&) -> py::object {
        py::object tree = d->geo_tree;
        py::tuple rows = tree.attr("get_children")();
        // Every existing row is deleted in one call. The call is skipped on an empty table, which
        // has nothing to remove.
        if (py::len(rows) > 0) tree.attr("delete")(*rows);
        // anything but a list of places (or an empty text or object) fails here,
        // None included, as the dialog is being built
        py::object geo = d->config.attr("get")("geo", py::list());
        long index = 0;
        for (py::handle place : geo) {
            py::tuple values(3);
            // Each place is read with get, so a missing key shows as an empty cell rather than
            // failing.
            for (int k = 0; k < 3; ++k) values[k] = place.attr("get")(kKeys[k], "");
            tree.attr("insert")("", "end", "iid"_a = std::to_string(index), "values"_a = values);
            ++index;
        }
        return py::none();
    });
}

// Whether a row identifier's number names a place of the list; a number too
// large for a machine integer is simply outside it.
bool names_a_place(const py::object& index, const py::list& places, Py_ssize_t& i) {
    int overflow = 0;
    // -1 is both a valid value and the error mark, so PyErr_Occurred tells the two apart. Values
    // beyond long long set overflow instead of raising, and negative or too-large values fall
    // outside the list.
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v >= static_cast<long long>(py::len(places))) return false;
    i = static_cast<Py_ssize_t>(v);
    return true;
}

// Reads a coordinate pair: a finite decimal number each, within its range.
// Returns the error text to show, or "" when the pair is fine.
std::string read_coordinates(const py::str& longitude, const py::str& latitude, double v[2]) {
    // Both numbers must parse before either range is checked. A non-numeric longitude therefore
    // reports the number message, even when the latitude is also out of range.
    if (!decimal_text(longitude, v[0]) || !decimal_text(latitude, v[1])) return "经度和纬度必须是有效的数字";
    if (!coordinate_in_range(Axis::Longitude, v[0]) || !coordinate_in_range(Axis::Latitude, v[1]))
        return kCoordinateRanges;
    return "";
}

// A coordinate as it is stored: a whole number as such (120), any other as a decimal.
py::object number_object(double v) {
    // For example, 120.0 is stored as the int 120, while 116.4074 stays a float. Below 1e15 in
    // magnitude, a whole double converts to long long exactly.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return py::int_(static_cast<long long>(v));
    return py::float_(v);
}

// Whether another place of the list (not the one at `self`) has this name.
bool name_taken(const py::list& places, const py::object& name, Py_ssize_t self = -1) {
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(places));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i == self) continue;
        py::object place = places[i];
        // List elements that are not dicts are skipped and can never match a name.
        if (!py::isinstance<py::dict>(place)) continue;
        if (py::str(place.attr("get")("name", "")).equal(name)) return true;
    }
    return false;
}

void refuse_duplicate(const py::object& name, const py::object& window) {
    box("showerror", "错误", py::str("地点“{}”已存在，请换一个名称").format(name), window);
}

py::object entry_dialog(const DialogP& d) {
    std::vector<Param> params = {arg("title"), arg("initial_data", py::none()), arg("on_save", py::none())};
    return callback(nested("create_geo_entry_dialog"), params, [d](Args& a) -> py::object {
        py::object title = a[0], initial = a[1], on_save = a[2];
        py::object tk = G("tk"), ttk = G("ttk");
        // The window belongs to the settings dialog and stays above it through transient. grab_set
        // directs input to this window until it closes.
        py::object win = tk.attr("Toplevel")(d->dialog);
        win.attr("title")(title);
        win.attr("transient")(d->dialog);
        win.attr("grab_set")();

        py::object form = ttk.attr("Frame")(win, "padding"_a = 10);
        form.attr("pack")("fill"_a = "both", "expand"_a = true);
        const char* captions[3] = {"地点名称:", "经度:", "纬度:"};
        const char* hints[3] = {"例如：北京", "例如：116.4074", "例如：39.9042"};
        // The truthiness of initial_data chooses the mode. None or an empty dict opens empty
        // fields with hints (add); a filled dict fills the fields (edit).
        bool has_initial = py::bool_(initial);
        // The entries live in a shared vector so that save_action, which runs after this callback
        // has returned, can still read them.
        auto entries = std::make_shared<std::vector<py::object>>();
        for (int row = 0; row < 3; ++row) {
            ttk.attr("Label")(form, "text"_a = captions[row])
                .attr("grid")("row"_a = row, "column"_a = 0, "padx"_a = 5, "pady"_a = 5, "sticky"_a = "w");
            // In edit mode each field starts with the place's value as text. For example, the
            // float 116.4074 appears as "116.4074".
            py::object value = has_initial ? py::object(py::str(initial.attr("get")(kKeys[row], ""))) : py::str("");
            py::object entry = G("PlaceholderEntry")(form, "width"_a = 30, "placeholder"_a = hints[row],
                                                     "initial_value"_a = value);
            entry.attr("grid")("row"_a = row, "column"_a = 1, "padx"_a = 5, "pady"_a = 5);
            entries->push_back(entry);
        }

        py::object save_action = callback(nested("create_geo_entry_dialog.<locals>.save_action"), {},
                                          [entries, on_save, win](Args&) -> py::object {
            py::str values[3];
            // get_value returns "" while a hint shows, so untouched fields fail the empty check
            // below.
            for (int i = 0; i < 3; ++i) values[i] = py::str((*entries)[i].attr("get_value")().attr("strip")());
            for (auto& v : values) {
                if (py::len(v) == 0) {
                    box("showerror", "错误", "地点名称、经度和纬度均不能为空", win);
                    return py::none();
                }
            }
            double v[2];
            // values[1] is the longitude and values[2] the latitude, following the kKeys order.
            std::string problem = read_coordinates(values[1], values[2], v);
            if (!problem.empty()) {
                box("showerror", "错误", problem, win);
                return py::none();
            }
            // kept as numbers, so the chart pages can place them
            if (!on_save.is_none()) on_save(values[0], number_object(v[0]), number_object(v[1]), win);
            return py::none();
        });

        py::object buttons = ttk.attr("Frame")(win);
        buttons.attr("pack")("pady"_a = 10);
        ttk.attr("Button")(buttons, "text"_a = "保存", "command"_a = save_action)
            .attr("pack")("side"_a = "left", "padx"_a = 5);
        ttk.attr("Button")(buttons, "text"_a = "取消", "command"_a = win.attr("destroy"))
            .attr("pack")("side"_a = "left", "padx"_a = 5);
        // Escape in this window is its 取消: it closes this window only, the settings stay open
        win.attr("bind")("<Escape>", callback(nested("create_geo_entry_dialog.<locals>.<lambda>"), {arg("event")},
                                              [win](Args&) -> py::object {
            // winfo_exists is checked first, so an Escape after the window has already gone does
            // nothing.
            if (py::bool_(win.attr("winfo_exists")())) win.attr("destroy")();
            return py::none();
        }));

        // 350 x 300, or larger when the fields need more (a larger font or theme)
        win.attr("update_idletasks")();
        // Example: a required width of 280 gives 350, while a required width of 410 from a larger
        // font gives 410.
        long long w = std::max(350LL, win.attr("winfo_reqwidth")().cast<long long>());
        long long h = std::max(300LL, win.attr("winfo_reqheight")().cast<long long>());
        // The centring function is looked up on the module and centres this window over the
        // settings dialog, not over the screen.
        G("center_toplevel_window")(win, d->dialog, w, h);

        (*entries)[0].attr("focus_set")();
        // In edit mode the whole name is selected, so typing replaces it at once.
        if (has_initial) (*entries)[0].attr("select_range")(0, "end");
        return py::none();
    });
}

py::object add_geo_location(const DialogP& d) {
    return callback(nested("add_geo_location"), {}, [d](Args&) -> py::object {
        py::object on_save = callback(nested("add_geo_location.<locals>.on_save"),
                                      {arg("name"), arg("longitude"), arg("latitude"), arg("dialog_window")},
                                      [d](Args& a) -> py::object {
            // When "geo" is missing or is not a list, a new list is built here, and the assignment
            // below stores it in the record.
            py::list current = places_list(d->config);
            // The name is checked before appending, so a duplicate leaves both the list and the
            // entry window unchanged.
            if (name_taken(current, a[0])) {
                refuse_duplicate(a[0], a[3]);
                return py::none();
            }
            current.append(make_place(a[0], a[1], a[2]));
            d->config["geo"] = current;
            d->load_geo_data_to_treeview();
            // The entry window closes only after the record and the table have been updated.
            a[3].attr("destroy")();
            return py::none();
        });
        // Only on_save is passed; initial_data stays None, so the window opens in add mode.
        d->create_geo_entry_dialog("添加新地点", "on_save"_a = on_save);
        return py::none();
    });
}

py::object edit_geo_location(const DialogP& d) {
    return callback(nested("edit_geo_location"), {}, [d](Args&) -> py::object {
        py::object dialog = d->dialog;
        // focus returns the focused row's id, or an empty string when no row is focused, which
        // tests false.
        py::object selected = d->geo_tree.attr("focus")();
        if (!py::bool_(selected)) {
            box("showwarning", "警告", "请先选择一个地点进行修改", dialog);
            return py::none();
        }
        py::object index, location;
        py::list current;
        try {
            // A row id that int cannot parse raises ValueError. It is caught below together with
            // any other Exception and shown as a message; errors outside Exception propagate.
            index = py::int_(selected);
            current = places_list(d->config);
            Py_ssize_t i = 0;
            if (!names_a_place(index, current, i)) {
                box("showerror", "错误", "选择的地点无效或已不存在", dialog);
                return py::none();
            }
            // location is the stored element itself. It supplies the window's initial values and
            // the old name that on_save compares against.
            location = current[i];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            box("showerror", "错误", "无法获取选定地点的数据", dialog);
            return py::none();
        }
        py::object on_save = callback(nested("edit_geo_location.<locals>.on_save"),
                                      {arg("name"), arg("longitude"), arg("latitude"), arg("dialog_window")},
                                      [d, index, current, location](Args& a) -> py::object {
            py::list list = current;
            // a name kept as it was stays (an older file may hold it twice); a new one must be free
            py::object old_name = py::isinstance<py::dict>(location) ? location.attr("get")("name", "") : py::none();
            // Example: saving place "北京" again as "北京" skips the check even if another "北京"
            // exists. Saving it as "上海" checks every other row and refuses if one already has that
            // name.
            bool renamed = old_name.is_none() || !py::str(old_name).equal(a[0]);
            // The edited row's own position is excluded, so a place is never a duplicate of
            // itself.
            if (renamed && name_taken(list, a[0], py::int_(index).cast<Py_ssize_t>())) {
                refuse_duplicate(a[0], a[3]);
                return py::none();
            }
            // The place is replaced at the same position, so the row ids in the rebuilt table keep
            // their meaning.
            list[index] = make_place(a[0], a[1], a[2]);
            d->config["geo"] = list;
            d->load_geo_data_to_treeview();
            a[3].attr("destroy")();
            return py::none();
        });
        d->create_geo_entry_dialog("修改地点信息", "initial_data"_a = location, "on_save"_a = on_save);
        return py::none();
    });
}

py::object delete_geo_location(const DialogP& d) {
    return callback(nested("delete_geo_location"), {}, [d](Args&) -> py::object {
        py::object dialog = d->dialog;
        py::object selected = d->geo_tree.attr("focus")();
        if (!py::bool_(selected)) {
            box("showwarning", "警告", "请先选择一个地点进行删除", dialog);
            return py::none();
        }
        // askyesno gives true only for a yes answer; any other answer leaves the list untouched.
        if (!py::bool_(box("askyesno", "确认删除", "确定要删除选定的地点吗？", dialog))) return py::none();
        try {
            py::object index;
            try {
                index = py::int_(selected);
            } catch (py::error_already_set& e) {
                // Only a ValueError gets the row-id format message. Other errors reach the outer
                // handler, which shows their text.
                if (!e.matches(PyExc_ValueError)) throw;
                box("showerror", "错误", "选择的地点ID格式不正确", dialog);
                return py::none();
            }
            py::list current = places_list(d->config);
            Py_ssize_t i = 0;
            if (names_a_place(index, current, i)) {
                // pop shifts every later place down by one, and the rebuild that follows renumbers
                // the row ids to match.
                current.attr("pop")(i);
                d->config["geo"] = current;
                d->load_geo_data_to_treeview();
            } else {
                box("showerror", "错误", "选择的地点索引无效", dialog);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // The message is the fixed prefix followed by the exception's own text.
            box("showerror", "错误", py::str("{}{}").format(py::str("删除地点失败: "), py::str(e.value())), dialog);
        }
        return py::none();
    });
}

}  // namespace

// The table and both shared callbacks are stored on d before the buttons exist, because add, edit
// and delete reach them through d at click time.
void build_places_tab(const DialogP& d, py::object geo_frame) {
    py::object ttk = G("ttk");
    py::object form = ttk.attr("LabelFrame")(geo_frame, "text"_a = "地理位置维护");
    form.attr("pack")("fill"_a = "both", "expand"_a = true, "padx"_a = 10, "pady"_a = 10);
    py::object tree_frame = ttk.attr("Frame")(form);
    tree_frame.attr("pack")("fill"_a = "both", "expand"_a = true, "pady"_a = py::make_tuple(0, 10));

    py::tuple columns = py::make_tuple("name", "longitude", "latitude");
    py::object tree = ttk.attr("Treeview")(tree_frame, "columns"_a = columns, "show"_a = "headings",
                                           "height"_a = 8, "style"_a = "Treeview");
    tree.attr("heading")("name", "text"_a = "地点名称");
    tree.attr("heading")("longitude", "text"_a = "经度");
    tree.attr("heading")("latitude", "text"_a = "纬度");
    tree.attr("column")("name", "width"_a = 200, "stretch"_a = true);
    tree.attr("column")("longitude", "width"_a = 120, "anchor"_a = "center", "stretch"_a = false);
    tree.attr("column")("latitude", "width"_a = 120, "anchor"_a = "center", "stretch"_a = false);
    py::object scrollbar = ttk.attr("Scrollbar")(tree_frame, "orient"_a = "vertical", "command"_a = tree.attr("yview"));
    tree.attr("configure")("yscrollcommand"_a = scrollbar.attr("set"));
    scrollbar.attr("pack")("side"_a = "right", "fill"_a = "y");
    tree.attr("pack")("side"_a = "left", "fill"_a = "both", "expand"_a = true);
    d->geo_tree = tree;

    // Both callbacks must be set before the first fill below and before any button can open the
    // entry window.
    d->load_geo_data_to_treeview = refill(d);
    d->create_geo_entry_dialog = entry_dialog(d);
    d->load_geo_data_to_treeview();

    py::object buttons = ttk.attr("Frame")(form);
    buttons.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(5, 0));
    ttk.attr("Button")(buttons, "text"_a = "添加地点", "command"_a = add_geo_location(d))
        .attr("pack")("side"_a = "left", "padx"_a = 5);
    ttk.attr("Button")(buttons, "text"_a = "修改地点", "command"_a = edit_geo_location(d))
        .attr("pack")("side"_a = "left", "padx"_a = 5);
    ttk.attr("Button")(buttons, "text"_a = "删除地点", "command"_a = delete_geo_location(d))
        .attr("pack")("side"_a = "left", "padx"_a = 5);
    py::object link = ttk.attr("Label")(buttons, "text"_a = "查坐标", "foreground"_a = "blue", "cursor"_a = "hand2");
    link.attr("pack")("side"_a = "right", "padx"_a = py::make_tuple(0, 10));
    // Clicking the label opens the module's GEO_LOOKUP_URL with webbrowser; the click event is
    // ignored.
    link.attr("bind")("<Button-1>", callback(nested("<lambda>"), {arg("e")}, [](Args&) -> py::object {
        return G("webbrowser").attr("open")(G("GEO_LOOKUP_URL"));
    }));
}

}  // namespace ribbon
