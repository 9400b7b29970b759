"""Map charts: the map-name check, the user's places, and each map page's options."""
import json
import os
import re
import urllib.parse

import pandas as pd
import pytest

import vantorui as ui

# the reasons here send the user to the settings window, as on a desktop
pytestmark = pytest.mark.usefixtures("desktop")

OPTION = re.compile(r"var option_(\w+) = (\{.*?\});\s*chart_\1\.setOption", re.S)
HOSTILE = "a'b\"</script><script>window.pwned = 1</script>"


def page(name):
    text = open(name, encoding="utf-8").read()
    # the marker function is script code, not JSON: read the data around it
    text_json = re.sub(r"function \(params, api\) \{.*?rings\.concat\(\[pin\]\)\};\s*\}", "null", text, flags=re.S)
    text_json = re.sub(r"function ?\(params\) \{[^}]*\}", "null", text_json)
    return {cid: json.loads(body) for cid, body in OPTION.findall(text_json)}, text


def only(name):
    charts, _ = page(name)
    assert len(charts) == 1
    return next(iter(charts.values()))


@pytest.fixture
def settings(tmp_path, monkeypatch):
    """A settings file in a fresh %APPDATA%; returns a writer of its places."""
    from vantorpy import ribbon
    appdata = tmp_path / "AppData"
    monkeypatch.setenv("APPDATA", str(appdata))
    path = os.path.join(str(appdata), "xlOil", "config.json")
    monkeypatch.setattr(ribbon, "CONFIG_FILE_PATH", path)
    os.makedirs(os.path.dirname(path))

    def write(places):
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"llm": {}, "mail": {}, "geo": places}, f, ensure_ascii=False)
    write([])
    return write


CITIES = pd.DataFrame({"城市": ["北京", "上海", "北京"], "权重": [10, 30, 20]})


@pytest.mark.parametrize("maptype, message", [
    ("china", None),
    ("广东", None),
    ("chna", "参数maptype填chna有误，您可以尝试填  china"),
    ("", "参数maptype填有误，支持 中国 上海 广东 北京 之类的"),
    ("xyz", "参数maptype填xyz有误，支持 中国 上海 广东 北京 之类的"),
    # entries of the chart library's file table that are scripts, not maps
    ("echarts", "参数maptype填echarts有误，支持 中国 上海 广东 北京 之类的"),
    ("jquery", "参数maptype填jquery有误，支持 中国 上海 广东 北京 之类的"),
])
def test_map_name_check(pc, pages, settings, tmp_path, maptype, message):
    broken = pd.DataFrame({"x": [1]})  # the check comes before the table is read
    calls = [lambda: pc.geo(broken, "城市", "权重", maptype), lambda: pc.geoline(broken, "a", "b", "c", maptype),
             lambda: pc.themap(broken, "城市", "权重", maptype), lambda: pc.map_ts(broken, "城市", ["d"], maptype)]
    for call in calls:
        if message is None:
            with pytest.raises(KeyError):
                call()
        else:
            assert call() == message
    if message is not None:
        assert [p for p in os.listdir(tmp_path) if p.endswith(".html")] == [] and pages.names == []


def test_places_from_the_settings_stay_with_their_chart(pc, pages, settings):
    from pyecharts.datasets import COORDINATES
    table = pd.DataFrame({"城市": ["北京", "总部仓库"], "权重": [5, 9]})
    settings([{"name": "总部仓库", "longitude": 116.4074, "latitude": 39.9042}])
    assert pc.geo(table, "城市", "权重", "china", "仓库", "红色") == "输出坐标地图"
    opt = only("geo.html")
    heat, marker, labels = opt["series"]
    assert (heat["type"], marker["type"], labels["type"]) == ("heatmap", "custom", "scatter")
    assert heat["data"][1] == {"name": "总部仓库", "value": [116.4074, 39.9042, 9]}
    assert marker["data"][1] == [116.4074, 39.9042, 9]
    assert "总部仓库" not in COORDINATES  # the library's shared table is not touched
    # a place deleted from the settings is gone from the next chart, with a clear message
    settings([])
    with pytest.raises(ValueError, match="地图中找不到 '总部仓库' 的坐标"):
        pc.geo(table, "城市", "权重")


def test_geo_options(pc, pages, settings):
    assert pc.geo(CITIES, "城市", "权重", "china", "", "红色") == "输出坐标地图"
    opt = only("geo.html")
    heat, marker, labels = opt["series"]
    assert heat["name"] == "地图" and len(heat["data"]) == 3
    assert [p[2] for p in marker["data"]] == [10, 30, 20] and marker["zlevel"] == 1 and marker["geoIndex"] == 0
    assert labels["name"] == "地点标签" and labels["symbolSize"] == 1
    assert {s["label"]["fontSize"] for s in opt["series"]} == {16}
    vm = opt["visualMap"]
    assert (vm["min"], vm["max"], vm["inRange"]["color"]) == (10, 30, ["#FFA07A", "#DC143C", "#8B0000"])
    _, text = page("geo.html")
    assert "keyframeAnimation" in text and "Math.random() * 1000" in text and "lineWidth: 0.5" in text
    pc.geo(CITIES, "城市", "权重", "china", "", "")
    # a colour series that is no key leaves the chart library's own colours
    assert only("geo.html")["visualMap"]["inRange"]["color"] == ["#50a3ba", "#eac763", "#d94e5d"]


def test_route_map(pc, pages, settings):
    routes = pd.DataFrame({"起点": ["北京", "北京", "上海"], "终点": ["上海", "上海", "广州"],
                           "标签": [HOSTILE, None, 100.0]})
    before = routes.copy()
    assert pc.geoline(routes, "起点", "终点", "标签", "china") == "输出坐标地图路线"
    pd.testing.assert_frame_equal(routes, before)  # the caller's table keeps its empty cells
    charts, text = page("geo_mapline.html")
    opt = next(iter(charts.values()))
    points, marker, lines = opt["series"]
    assert {d["name"] for d in points["data"]} == {"北京", "上海", "广州"}
    assert len(marker["data"]) == 2  # sources only, once each
    assert lines["type"] == "lines" and len(lines["data"]) == 3 and lines["lineStyle"]["curveness"] == 0.2
    # the labels stand in the script as safe JSON: the quote and "</script>" are data
    m = re.search(r"const labels = \[decodeURIComponent\('([^']*)'\), '', 100\.0\];", text)
    assert urllib.parse.unquote(m.group(1)) == HOSTILE
    assert "window.pwned = 1</script>" not in text
    assert "lineWidth: 1}" in text and "opacity: 0.3" in text and "scaleX: 1.6" in text
    with pytest.raises(ValueError, match="地图中找不到 '' 的坐标"):
        pc.geoline(routes.assign(终点=["上海", None, "广州"]), "起点", "终点", "标签", "china")


def test_choropleth_and_time_series_maps(pc, pages):
    table = pd.DataFrame({"省": ["广东", "浙江", "广东"], "值": [3, None, 5]})
    assert pc.themap(table, "省", "值", "china", "", "不存在") == "输出地图"
    opt = only("geomap.html")
    s = opt["series"][0]
    assert s["type"] == "map" and s["name"] == "china地图" and [d["name"] for d in s["data"]] == ["广东", "浙江", "广东"]
    assert (opt["visualMap"]["min"], opt["visualMap"]["max"]) == (3, 5)
    wide = pd.DataFrame({"省": ["广东", "浙江"], "2021": [30, 40], "2019": [1, 2], "2020": [5, 6]})
    assert pc.map_ts(wide, "省", ["2021", "2019", "2020"], "china", "GDP", "绿色") == "输出地图序列"
    opt = only("geomap.html")
    assert opt["baseOption"]["timeline"]["data"] == ["2019", "2020", "2021"]
    assert {(o["visualMap"]["min"], o["visualMap"]["max"]) for o in opt["options"]} == {(1, 40)}
    assert pc.themap(table.iloc[:0], "省", "值") == "数据区域没有数据行，未生成地图"


def test_map_and_bar_page(pc, pages):
    table = pd.DataFrame({"省": ["广东省", "台湾省", HOSTILE], "值": [30, 10, 20]})
    # a name that the map has no region for is named in the cell's text
    assert pc.map_bar(table, "省", "值", "china", "标题", "红色") == "输出地图和柱状图；地图中没有这些地区，未画出：" + HOSTILE
    charts, text = page("mpa_bar.html")
    assert set(charts) == {"main_chart", "main_chart_bar"}  # one element id per chart
    # the map names the region as the map does (广东省 is 广东); the bars keep the table's names
    assert [d["name"] for d in charts["main_chart"]["series"][0]["data"]] == [HOSTILE, "广东"]
    assert charts["main_chart_bar"]["xAxis"][0]["data"] == ["台湾省", HOSTILE, "广东省"]
    assert "min: 10, max: 30" in text and "data: [10, 20, 30]" in text and "setInterval(doSwitch, 3000)" in text
    assert "window.pwned = 1</script>" not in text
    assert pc.map_bar(table.iloc[:0], "省", "值") == "数据区域没有数据行，未生成地图"


def test_map_formulas_with_the_dialogs_arguments(pc, pages, settings):
    routes = [["起点城市", "终点城市", "值"], ["北京", "上海", 5], ["上海", "广州", 3]]
    assert ui.PUBLISHED["vc_GeoLine"](routes, "起点城市", "终点城市", "值", "china", "地理线图", "蓝色") == "输出坐标地图路线"
    assert ui.PUBLISHED["vc_GeoLine"](routes, "起点城市", "终点城市", "值", "china", "地理线图") == "输出坐标地图路线"
    regions = [["地区", "值"], ["广东", 3], ["浙江", 4]]
    assert ui.PUBLISHED["vc_Map"](regions, "地区", "值", "", "地图", "蓝色") == "输出地图"  # no map type: china
    assert ui.PUBLISHED["vc_Geo"]([["城市", "权重"], ["北京", 1]], "城市", "权重", "china", "地理图", "蓝色") == "输出坐标地图"
    assert ui.PUBLISHED["vc_map_bar"]([["Province", "Value"], ["广东", 3]], "Province", "Value", "china",
                                      "地图柱状图") == "输出地图和柱状图"
    long = [["Date", "Province", "Value"], ["2024/1/10", "广东", 1], ["2024/1/2", "广东", 2], ["2024/1/2", "浙江", 3]]
    assert ui.PUBLISHED["vc_Map_ts"](long, "Date", "Province", "Value", "china", "时间序列地图") == "输出地图序列"
    opt = only("geomap.html")
    assert opt["baseOption"]["timeline"]["data"] == ["2024/1/2", "2024/1/10"]


@pytest.mark.parametrize("maptype, names, drawn, missing", [
    # the full names of the add-in's own area table, on the map of China
    ("china", ["广东省", "新疆维吾尔自治区", "北京市", "内蒙古自治区", "广西壮族自治区", "香港特別行政區", "浙江"],
     ["广东", "新疆", "北京", "内蒙古", "广西", "香港", "浙江"], []),
    # a province's map names its cities with 市: the short name finds them
    ("广东", ["广州", "深圳市", "广东省"], ["广州市", "深圳市", "广东省"], ["广东省"]),
    # nothing matches a made-up name or a name that is only a part of a region's
    ("china", ["火星", "广", "东省", 7], ["火星", "广", "东省", 7], ["火星", "广", "东省", "7"]),
])
def test_full_region_names_find_the_maps_regions(pc, pages, maptype, names, drawn, missing):
    values = list(range(len(names)))
    table = pd.DataFrame({"区": names, "值": values, "值2": values})
    note = "；地图中没有这些地区，未画出：" + "、".join(missing) if missing else ""
    assert pc.themap(table, "区", "值", maptype) == "输出地图" + note
    assert [d["name"] for d in only("geomap.html")["series"][0]["data"]] == drawn
    assert pc.map_ts(table, "区", ["值", "值2"], maptype) == "输出地图序列" + note
    assert {tuple(d["name"] for d in o["series"][0]["data"]) for o in only("geomap.html")["options"]} == {tuple(drawn)}
    assert pc.map_bar(table, "区", "值", maptype) == "输出地图和柱状图" + note
    charts, _ = page("mpa_bar.html")
    assert [d["name"] for d in charts["main_chart"]["series"][0]["data"]] == drawn


def test_more_than_ten_missing_regions_are_counted(pc, pages):
    table = pd.DataFrame({"区": [f"无此地{i}" for i in range(12)], "值": range(12)})
    assert pc.themap(table, "区", "值") == ("输出地图；地图中没有这些地区，未画出："
                                          + "、".join(f"无此地{i}" for i in range(10)) + " 等12个")


def test_places_by_their_full_names(pc, pages, settings):
    table = pd.DataFrame({"城市": ["新疆维吾尔自治区", "广州市", "香港特別行政區"], "权重": [1, 2, 3]})
    assert pc.geo(table, "城市", "权重", "china") == "输出坐标地图"
    heat = only("geo.html")["series"][0]
    from pyecharts.datasets import COORDINATES
    assert [d["name"] for d in heat["data"]] == ["新疆维吾尔自治区", "广州市", "香港特別行政區"]
    assert [d["value"][:2] for d in heat["data"]] == [COORDINATES["新疆"], COORDINATES["广州市"], COORDINATES["香港"]]
    assert "新疆维吾尔自治区" not in COORDINATES
    routes = pd.DataFrame({"起点": ["新疆维吾尔自治区"], "终点": ["北京市"], "标签": ["线"]})
    assert pc.geoline(routes, "起点", "终点", "标签", "china") == "输出坐标地图路线"
    with pytest.raises(ValueError, match="地图中找不到 '火星省' 的坐标"):
        pc.geo(table.assign(城市=["火星省", "广州", "北京"]), "城市", "权重")


# A settings file written by an older build holds the places' coordinates as texts.
OLDER = [{"name": "北京", "longitude": 116.4, "latitude": 39.9}]


@pytest.mark.parametrize("longitude, latitude, drawn", [
    ("120.5", "30.25", [120.5, 30.25]),
    ("１２０．５", "－３０", [120.5, -30]),   # full-width, as the places window takes them
    ("+121", "3e1", [121, 30]),
    (121, 31.5, [121, 31.5]),               # as the places window saves them now
])
def test_places_kept_as_texts_are_drawn_as_numbers(pages, settings, longitude, latitude, drawn):
    settings(OLDER + [{"name": "总部仓库", "longitude": longitude, "latitude": latitude}])
    assert ui.PUBLISHED["vc_Geo"]([["城市", "权重"], ["总部仓库", 9]], "城市", "权重", "china", "仓库", "红色") == "输出坐标地图"
    heat, marker, _ = only("geo.html")["series"]
    assert heat["data"] == [{"name": "总部仓库", "value": drawn + [9]}] and marker["data"] == [drawn + [9]]
    routes = [["起点", "终点", "值"], ["总部仓库", "北京", 5]]
    assert ui.PUBLISHED["vc_GeoLine"](routes, "起点", "终点", "值", "china", "线路") == "输出坐标地图路线"
    points = next(iter(page("geo_mapline.html")[0].values()))["series"][0]["data"]
    assert points == [{"name": "总部仓库", "value": drawn + [0]}, {"name": "北京", "value": [116.4, 39.9, 0]}]


@pytest.mark.parametrize("longitude, latitude, error, reason", [
    ("东经120", "30", ValueError, "设置的地点 '总部仓库' 的经度 '东经120' 不是数字（设置文件中 \"geo\" 的第 2 项）"),
    ("120", "", ValueError, "设置的地点 '总部仓库' 的纬度 '' 不是数字（设置文件中 \"geo\" 的第 2 项）"),
    ("120", "3_0", ValueError, "的纬度 '3_0' 不是数字"),
    ("120", "٣٠", ValueError, "的纬度 '٣٠' 不是数字"),       # digits of another script
    (None, "30", TypeError, "的经度 None 不是数字"),
    (True, "30", TypeError, "的经度 True 不是数字"),
])
def test_a_place_that_is_no_number_is_named(pages, settings, longitude, latitude, error, reason):
    settings(OLDER + [{"name": "总部仓库", "longitude": longitude, "latitude": latitude}])
    with pytest.raises(error) as e:
        ui.PUBLISHED["vc_Geo"]([["城市", "权重"], ["北京", 9]], "城市", "权重", "china", "地图", "红色")
    assert reason in str(e.value) and str(e.value).endswith("：请在设置的地点中修改它的经纬度，例如经度 116.4074、纬度 39.9042")
    assert pages.names == []


# A coordinate as long as a settings file may hold (a text of 100 000 digits once ended the
# host process with a stack overflow while it was read).
LONG_ONE = "1." + "0" * 100_000


def test_a_very_long_coordinate_through_the_runner(tmp_path):
    import openpyxl
    from hostrun import problems, run_host
    (tmp_path / "appdata" / "xlOil").mkdir(parents=True)
    places = [{"name": "总部仓库", "longitude": LONG_ONE, "latitude": "2" + "0" * 80_000 + "e-80000"}]
    (tmp_path / "appdata" / "xlOil" / "config.json").write_text(
        json.dumps({"llm": {}, "mail": {}, "geo": places}), encoding="utf-8")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "地图"
    for row in [["城市", "权重"], ["总部仓库", 9]]:
        ws.append(row)
    ws["D1"] = '=vc_Geo(A1:B2, "城市", "权重", "china", "仓库")'
    ws["D2"] = '=vc_GeoLine(A1:B2, "城市", "城市", "权重", "china", "线路")'
    env = dict(os.environ, APPDATA=str(tmp_path / "appdata"))
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):  # no real browser to open the pages
        env.pop(name, None)
    proc, out = run_host(wb, tmp_path, env=env)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert problems(proc) == {}
    values = openpyxl.load_workbook(out)["地图"]
    assert (values["D1"].value, values["D2"].value) == ("输出坐标地图", "输出坐标地图路线")
    kept = os.path.join(str(tmp_path), "out.pages", "地图!D1.html")  # each page kept under its formula's cell
    heat = next(iter(page(kept)[0].values()))["series"][0]
    assert heat["data"] == [{"name": "总部仓库", "value": [1.0, 2.0, 9]}]


@pytest.mark.parametrize("entry, error, reason", [
    # an entry that is no place
    ("x", TypeError, "设置文件中 \"geo\" 的第 2 项 'x' 不是地点：每个地点须有名称、经度和纬度，"
                     "请在设置的地点中重新添加它，或从设置文件中删去这一项"),
    (5, TypeError, "设置文件中 \"geo\" 的第 2 项 5 不是地点"),
    (None, TypeError, "设置文件中 \"geo\" 的第 2 项 None 不是地点"),
    ([], TypeError, "设置文件中 \"geo\" 的第 2 项 [] 不是地点"),
    # a place without its name or a coordinate
    ({"longitude": 1, "latitude": 2}, ValueError,
     "设置文件中 \"geo\" 的第 2 项没有地点名称 \"name\"：请在设置的地点中重新添加它，或从设置文件中删去这一项"),
    ({"name": "总部仓库", "latitude": 2}, ValueError,
     "设置的地点 '总部仓库' 缺少经度（设置文件中 \"geo\" 的第 2 项没有 \"longitude\"）：请在设置的地点中修改它的经纬度，"
     "例如经度 116.4074、纬度 39.9042"),
    ({"name": "总部仓库", "longitude": 1}, ValueError, "设置的地点 '总部仓库' 缺少纬度"),
    ({"name": ["总部"], "longitude": 1, "latitude": 2}, TypeError,
     "设置文件中 \"geo\" 的第 2 项的地点名称 ['总部'] 不是文本：请在设置的地点中把它改成地点的名称"),
    # coordinates off the globe, by the places window's own ranges
    ({"name": "总部仓库", "longitude": "11111111111111111111", "latitude": 2}, ValueError,
     "设置的地点 '总部仓库' 的经度 '11111111111111111111' 超出范围（设置文件中 \"geo\" 的第 2 项）："
     "经度须在 -180 到 180 之间，纬度须在 -90 到 90 之间，请在设置的地点中修改它的经纬度"),
    ({"name": "总部仓库", "longitude": 10 ** 400, "latitude": 2}, ValueError, "的经度 1000000000"),
    ({"name": "总部仓库", "longitude": 1, "latitude": -90.5}, ValueError, "的纬度 -90.5 超出范围"),
    ({"name": "总部仓库", "longitude": "－１８１", "latitude": 2}, ValueError, "的经度 '－１８１' 超出范围"),
])
def test_a_place_the_settings_cannot_give_is_named(pc, pages, settings, entry, error, reason):
    settings(OLDER + [entry])
    for call in (lambda: ui.PUBLISHED["vc_Geo"]([["城市", "权重"], ["北京", 9]], "城市", "权重", "china", "地图"),
                 lambda: ui.PUBLISHED["vc_GeoLine"]([["a", "b", "c"], ["北京", "北京", 1]], "a", "b", "c", "china")):
        with pytest.raises(error) as e:
            call()
        assert type(e.value) is error and reason in str(e.value)
    assert pages.names == []


@pytest.mark.parametrize("longitude, latitude", [(-180, 90), (180.0, -90.0), ("１８０", "－９０"), (0, 0)])
def test_places_on_the_edge_of_the_globe_are_drawn(pc, pages, settings, longitude, latitude):
    settings([{"name": "总部仓库", "longitude": longitude, "latitude": latitude}])
    assert ui.PUBLISHED["vc_Geo"]([["城市", "权重"], ["总部仓库", 9]], "城市", "权重", "china", "仓库") == "输出坐标地图"


@pytest.mark.parametrize("geo, drawn", [(None, True), ("", True), ({}, True), ([], True), (5, False), ("北京", False),
                                        ({"name": "北京"}, False)])
def test_a_places_list_that_is_no_list(pc, pages, tmp_path, monkeypatch, geo, drawn):
    from vantorpy import ribbon
    monkeypatch.setenv("APPDATA", str(tmp_path / "AppData"))
    path = tmp_path / "AppData" / "xlOil" / "config.json"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"llm": {}, "mail": {}, "geo": geo}, ensure_ascii=False), encoding="utf-8")
    monkeypatch.setattr(ribbon, "CONFIG_FILE_PATH", str(path))
    call = lambda: ui.PUBLISHED["vc_Geo"]([["城市", "权重"], ["北京", 9]], "城市", "权重", "china", "地图")  # noqa: E731
    if drawn:  # nothing, an empty text or object: no places of the user's own
        assert call() == "输出坐标地图"
    else:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value).startswith("设置文件中的 \"geo\" ") and "不是地点的列表：" in str(e.value)
