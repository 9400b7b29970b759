"""The line chart: plain mode, and the animated mode that grows each group's line."""
import math

import pandas as pd
import pytest

ANIMATED = {"trial": True, "animation_frame": "年份", "animation_group": "组", "x": "x", "y": "y"}


def example(years=(2001, 2002, 2003, 2001, 2003)):
    # groups A and B over three years; B has no row for 2002
    return pd.DataFrame({"年份": list(years), "组": ["A", "A", "A", "B", "B"],
                         "x": [1.0, 2.0, 3.0, 1.0, 3.0], "y": [10.0, 20.0, 30.0, 15.0, 35.0]})


def traces_by_name(frame):
    return {t.name: t for t in frame.data}


def test_plain_mode_without_options(pc, captured, monkeypatch):
    seen = []
    real = pc.px

    class Spy:
        def __getattr__(self, name):
            fn = getattr(real, name)

            def call(table, **kw):
                seen.append(kw)
                return fn(table, **kw)
            return call

    monkeypatch.setattr(pc, "px", Spy())
    table = example()
    pc.line(table[["x", "y"]], False)
    assert seen == [{}] and pc.line.__defaults__[0] == {}


@pytest.mark.parametrize("trial", [False, 0, ""])
def test_plain_mode_never_passes_trial(pc, captured, trial):
    opts = {"trial": trial, "x": "x", "y": "y"}
    pc.line(example(), False, opts)
    fig, _ = captured[0]
    assert not fig.frames and fig.data[0].type == "scatter"
    assert opts == {"trial": trial, "x": "x", "y": "y"}  # the caller's options stay as given


def test_text_zero_switches_the_animation_on(pc, captured):
    pc.line(example(), False, dict(ANIMATED, trial="0"))
    assert len(captured[0][0].frames) == 3


def test_worked_example(pc, captured):
    table = example()
    before = table.copy()
    opts = dict(ANIMATED)
    assert pc.line(table, "s", opts) == "captured"
    fig, switch = captured[0]
    assert switch == "s"
    pd.testing.assert_frame_equal(table, before)   # the caller's table is not changed
    assert opts == ANIMATED                          # nor the caller's options
    assert [f.name for f in fig.frames] == ["2001", "2002", "2003"]
    assert list(fig.layout.xaxis.range) == pytest.approx([0.9, 3.1])
    assert list(fig.layout.yaxis.range) == pytest.approx([8.75, 36.25])
    last = traces_by_name(fig.frames[2])
    a, b = last["A"], last["B"]
    assert list(a.text) == ["A,2001", "2002", "2003"]
    assert list(a.x) == [1.0, 2.0, 3.0] and list(a.y) == [10.0, 20.0, 30.0]
    assert list(b.text) == ["B,2001", "2002", "2003"]
    assert b.y[0] == 15.0 and math.isnan(b.y[1]) and b.y[2] == 35.0   # the gap of 2002
    first = traces_by_name(fig.frames[0])
    assert list(first["A"].text) == ["A,2001"] and list(first["B"].x) == [1.0]
    assert all(t.type == "scatter" for f in fig.frames for t in f.data)
    assert list(fig.frames[2].traces) == [0, 1]
    assert fig.frames[0].traces is None and fig.frames[1].traces is None


def test_each_group_keeps_its_own_trace_without_a_colour_option(pc, captured):
    pc.line(example(), False, dict(ANIMATED))
    fig, _ = captured[0]
    for i, frame in enumerate(fig.frames):
        by_name = traces_by_name(frame)
        assert set(by_name) == {"A", "B"}
        assert list(by_name["A"].y) == [10.0, 20.0, 30.0][: i + 1]


def test_group_without_a_trace_is_not_drawn_onto_another(pc, captured):
    table = example().assign(品牌=["甲"] * 5)
    pc.line(table, False, dict(ANIMATED, color="品牌"))   # traces named 甲, not A or B
    fig, _ = captured[0]
    for frame in fig.frames:
        assert [t.name for t in frame.data] == ["甲"]
        assert not any(str(x).startswith(("A,", "B,")) for x in (frame.data[0].text or []))


def test_axis_ranges_have_a_five_percent_margin(pc, captured):
    table = pd.DataFrame({"年份": [1, 1, 2, 2], "组": ["A", "B", "A", "B"], "x": [0, 100, 50, 20],
                          "y": [10, 30, 20, 25]})
    pc.line(table, False, dict(ANIMATED))
    fig, _ = captured[0]
    assert list(fig.layout.xaxis.range) == [-5.0, 105.0] and list(fig.layout.yaxis.range) == [9.0, 31.0]


@pytest.mark.parametrize("years, labels", [
    ((2001.0, 2002.0, 2003.0, 2001.0, 2003.0), ["A,2001", "2002", "2003"]),        # no decimal point
    (("2001", "2002", "2003", "2001", "2003"), ["A,2001", "2002", "2003"]),
    (("2020Q1", "2020Q2", "2020Q3", "2020Q1", "2020Q3"), ["A,2020Q1", "2020Q2", "2020Q3"]),
    (("2001", "2002", "x2003", "2001", "x2003"), ["A,2001", "2002", "x2003"]),      # left as they are
])
def test_frame_labels(pc, captured, years, labels):
    pc.line(example(years), False, dict(ANIMATED))
    fig, _ = captured[0]
    assert list(traces_by_name(fig.frames[-1])["A"].text) == labels


@pytest.mark.parametrize("missing", ["animation_group", "animation_frame", "x"])
def test_missing_animation_option(pc, captured, missing):
    opts = {k: v for k, v in ANIMATED.items() if k != missing}
    kept = dict(opts)
    with pytest.raises(KeyError, match=missing):
        pc.line(example(), False, opts)
    assert opts == kept and captured == []


def test_options_none_and_text_values(pc, captured):
    with pytest.raises(AttributeError):
        pc.line(example(), False, None)
    with pytest.raises(TypeError):   # text values cannot be measured for the axis range
        pc.line(example().assign(x=list("abcde")), False, dict(ANIMATED))
    assert captured == []


def test_group_values_must_be_texts(pc, captured):
    # whole-number groups: plotly names the traces "1" and "2", and the labels need a text
    table = example().assign(组=[1, 1, 1, 2, 2])
    with pytest.raises(TypeError):
        pc.line(table, False, dict(ANIMATED))
    assert captured == []


def test_animated_page_is_written(pc, shown, book):
    path = pc.line(example(), True, dict(ANIMATED, title="逐年增长"))
    html = open(path, encoding="utf-8").read()
    assert path.endswith("逐年增长.html") and "A,2001" in html and "2002" in html


def test_one_frame_value_draws_the_plain_figure(pc, captured):
    table = example(years=(2001,) * 5).assign(组=["A", "B", "C", "D", "E"])
    pc.line(table, False, dict(ANIMATED))
    fig, _ = captured[0]
    assert len(fig.frames) == 0 and {t.name for t in fig.data} == {"A", "B", "C", "D", "E"}


def test_fractional_frame_values_stay_frames_of_their_own(pc, captured):
    pc.line(example(years=(1.2, 1.7, 2.0, 1.2, 2.0)), False, dict(ANIMATED))
    fig, _ = captured[0]
    assert [f.name for f in fig.frames] == ["1.2", "1.7", "2.0"]
    assert list(traces_by_name(fig.frames[-1])["A"].text) == ["A,1.2", "1.7", "2.0"]


def test_two_rows_of_one_frame_and_group_are_refused(pc, captured):
    with pytest.raises(ValueError, match="帧 2001、分组 A 有多行"):
        pc.line(example(years=(2001, 2001, 2003, 2001, 2003)), False, dict(ANIMATED))
    assert captured == []
