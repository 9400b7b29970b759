"""Dialog classes defined in other modules derive from ChartDialogBase and run end to end."""
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from fkhelp import alive, button, errors, run

HERE = os.path.dirname(os.path.abspath(__file__))


def bar_dialog_class(fk):
    class BarChartDialog(fk.ChartDialogBase):
        def __init__(self):
            super().__init__("柱状图", 0.3, 0.5)
            self.center_window()
            self.add_utility_buttons("使用教程", "https://example.org/bar", "示例数据", self.create_example_data)
            self.make_range_selector("第一步：选择数据区域", "range")
            self.x_frame = self.make_dropdown("第二步：X轴列", "x_col", [])
            self.y_frame = self.make_dropdown("第三步：Y轴列", "y_col", [])
            self.make_input_selector("第四步：标题（可选）", "chart_title")
            self.make_buttons(self.on_ok)
            self.variables["range"].trace_add("write", self.on_range_change)

        def on_range_change(self, *args):
            values = self._get_first_row_values(self.variables["range"].get())
            self._update_dropdown_options(self.x_frame, values, 0)
            self._update_dropdown_options(self.y_frame, values, 1)

        def on_ok(self):
            rng = self.variables["range"].get()
            if not rng:
                from tkinter import messagebox
                messagebox.showerror("错误", "请选择数据区域")
                return
            title = self.format_input_selector_value(self.variables["chart_title"].get())
            self.formula = (f'=vc_Bar({rng}, "{self.variables["x_col"].get()}", '
                            f'"{self.variables["y_col"].get()}", {title})')
            self.insert_formula_and_close()

        def create_example_data(self):
            self.create_example_data_sheet("柱状图示例", [["月份", "销量"], ["1月", 120], ["2月", 98]])

    return BarChartDialog


def test_python_subclass_end_to_end(dialogs, fk, host):
    app = host.app()
    app.ActiveSheet.Range("A1:C1").Value = [["月份", 2021, 2022]]
    app.ActiveSheet.Range("E2").Activate()
    cls = bar_dialog_class(fk)
    d = dialogs(cls=cls)
    assert isinstance(d, fk.ChartDialogBase) and "x_frame" in vars(d)
    host.answer("InputBox", "A1:C13")
    typed = {}

    def pick_range():
        from tkinter import ttk
        [w for w in d.controls["range"].winfo_children() if isinstance(w, ttk.Button)][0].invoke()
        typed["cols"] = (d.variables["x_col"].get(), d.variables["y_col"].get())
        d.variables["chart_title"].set('销量 "2022"')

    assert run(d, lambda: button(d, "确定").invoke(), pick_range, lambda: button(d, "确定").invoke(), gap=60)
    assert errors(host) == [("错误", "请选择数据区域")]
    assert typed["cols"] == ("月份", "2021")
    assert app.ActiveSheet.Range("E2").Formula == '=vc_Bar($A$1:$C$13, "月份", "2021", "销量 ""2022""")'
    assert not alive(d)


def test_python_subclass_example_data(dialogs, fk, host):
    d = dialogs(cls=bar_dialog_class(fk))
    assert run(d, lambda: button(d, "示例数据").invoke())
    ws = host.app().ActiveSheet
    assert ws.Name == "柱状图示例" and ws.Range("B3").Value == 98 and not alive(d)


@pytest.fixture(scope="module")
def cxx_dialog(tmp_path_factory):
    cxx = shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    import pybind11
    out = tmp_path_factory.mktemp("cxx") / ("cxx_dialog" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([cxx, "-O0", "-shared", "-fPIC", "-std=c++20", "-I", pybind11.get_include(),
                    "-I", sysconfig.get_paths()["include"], os.path.join(HERE, "cxx_dialog.cpp"), "-o", str(out)],
                   check=True)
    return out


def test_cpp_subclass_end_to_end(fk, dialogs, host, cxx_dialog):
    spec = importlib.util.spec_from_file_location("cxx_dialog", cxx_dialog)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    sys.modules.pop("cxx_dialog", None)
    assert mod.PieDialog.__bases__ == (fk.ChartDialogBase,)
    app = host.app()
    app.ActiveSheet.Range("A1:B1").Value = [["类别", "占比"]]
    first = app.ActiveSheet
    app.Sheets.Add(After=first).Name = "Sheet2"
    first.Activate()
    d = dialogs(cls=mod.PieDialog)
    assert d.dialog.title() == "C++ 对话框"
    host.answer("InputBox", "A1:B6")
    from tkinter import ttk
    pick = [w for w in d.controls["range"].winfo_children() if isinstance(w, ttk.Button)][0]
    assert run(d, pick.invoke, lambda: d.variables["title"].set("Sheet2!B1"), button(d, "确定").invoke)
    assert app.ActiveCell.Formula == '=vc_Pie($A$1:$B$6, "类别", Sheet2!B1)'
    assert errors(host) == [] and not alive(d)
