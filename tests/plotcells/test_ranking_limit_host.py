"""The ranking charts on a real sheet: a limit the chart cannot take is refused by both
formulas alike, naming the argument and the cell it was read from."""
import openpyxl
import pytest
from hostrun import problems, run_host

import vantorui as ui

RANGE_OF_LIMITS = "显示的最大排名数量必须是 1 到 {} 之间的整数，现在是 {}"


def test_both_ranking_formulas_name_the_limit_and_its_cell(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in [["指标", "2024/12/31", "2023/12/31", "日期", "名称", "值"],
              ["北京", 5, 1, "2024-01-01", "甲", 3], ["上海", 4, 2, "2024-01-02", "乙", 4]]:
        ws.append(r)
    ws["H1"], ws["H2"] = 0, "三"
    calls = {"rank": 'vc_rank(D1:F3, "日期", "名称", "值", {}, "排名")',
             "wind": 'vc_rank_wind(A1:C3, B1:C1, "指标", {}, "排名")'}
    for row, limit in enumerate(["H1", "0", "H2"], 1):
        ws[f"J{row}"] = "=" + calls["rank"].format(limit)
        ws[f"K{row}"] = "=" + calls["wind"].format(limit)
    ws["K4"] = "=" + calls["wind"].format("")  # an empty limit takes the chart's own
    proc, _ = run_host(wb, tmp_path)
    said = problems(proc)
    most = ui.MOST_RANKS
    for name, col in (("vc_rank", "J"), ("vc_rank_wind", "K")):
        assert said[f"{col}1"] == f"{name}：参数 limit（H1）：" + RANGE_OF_LIMITS.format(most, 0)
        assert said[f"{col}2"] == f"{name}：参数 limit：" + RANGE_OF_LIMITS.format(most, 0)
        assert said[f"{col}3"] == f"{name}：参数 limit（H2）需要整数，但给的是文本 '三'：请用阿拉伯数字填一个整数，如 3"
    assert "K4" not in said


@pytest.mark.parametrize("limit", [0, -1, 10**6])
def test_ranking_formulas_refuse_a_limit_alike(pc, pages, limit):
    wide = [["指标", "2024/12/31"], ["北京", 5]]
    long = [["日期", "名称", "值"], ["2024-01-01", "甲", 3]]
    reasons = []
    for name, args in (("vc_rank", (long, "日期", "名称", "值", limit, "排名")),
                       ("vc_rank_wind", (wide, [["2024/12/31"]], "指标", limit, "排名"))):
        with pytest.raises(TypeError) as info:
            ui.PUBLISHED[name](*args)
        reasons.append(str(info.value).removeprefix(name))
    assert reasons[0] == reasons[1] == "：参数 limit：" + RANGE_OF_LIMITS.format(ui.MOST_RANKS, limit)
    assert pages.names == []
