"""vJoin over a range the host sealed reads its cells once: every later join over the same
range answers what the cells read one by one give, for every kind of cell."""
import datetime as dt

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vantorui as ui
import xloil
from vantorhost.run_args import sealed
from vantorpy import textcells as tc

JOIN = ui.PUBLISHED["vJoin"]
DIV0, NA = xloil.CellError.Div0, xloil.CellError.NA


def host_range(cells, width=1):
    """A block of cells as the host runner hands it: a sealed 2-D object array."""
    a = np.empty((len(cells) // width, width), dtype=object)
    a.reshape(-1)[:] = cells
    return sealed(a)


class Shown:
    """A cell of a kind no host gives: its text may change between two calls."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


EVERY_KIND = [1.0, 2.5, -0.0, 1e16, 1e-5, 123456789.0, 3, 2 ** 70, True, False, None, "", "甲", " ",
              0.0, 0, dt.date(2024, 2, 29), dt.datetime(2024, 3, 5, 8, 30), dt.time(9, 15)]


@pytest.mark.parametrize("cells, width", [
    (EVERY_KIND, 1),
    (EVERY_KIND[:18], 3),                            # read row by row
    (["a", None, DIV0, "b", NA], 1),                 # the first error value met is the answer
    ([DIV0, 1.0, 2.0], 1),
    ([None, None], 2),
    ([], 1),
    ([1.0, Shown("x"), NA], 1),                      # a cell of another kind before the error
])
@pytest.mark.parametrize("delimiter", [",", "", "、", "--"])
@pytest.mark.parametrize("ignore", [True, False])
def test_kept_range_joins_as_the_cells_read_one_by_one(cells, width, delimiter, ignore):
    host = host_range(cells, width)
    want = tc.join(delimiter, ignore, list(cells))
    for _ in range(3):  # read, then kept
        assert JOIN(delimiter, ignore, host) == want
        assert JOIN(delimiter, ignore, host.reshape(-1)) == want  # another view of the same cells
    assert JOIN(delimiter, ignore, host_range(cells, width)) == want  # a fresh block of the same cells


def test_cells_of_other_kinds_are_read_at_every_call():
    shown = Shown("x")
    host = host_range(["a", shown])
    assert JOIN(",", True, host) == "a,x"
    shown.text = "y"
    assert JOIN(",", True, host) == "a,y"


class Shifting(dt.tzinfo):
    """A time zone whose offset changes between two calls, as a zone's rules may."""

    def __init__(self, hours):
        self.hours = hours

    def utcoffset(self, when):
        return dt.timedelta(hours=self.hours)

    def dst(self, when):
        return dt.timedelta(0)


def test_times_of_a_zone_that_can_change_are_read_at_every_call():
    zone = Shifting(8)
    host = host_range([dt.datetime(2024, 3, 5, 8, 30, tzinfo=zone), dt.time(9, 15, tzinfo=zone)])
    first = JOIN(",", False, host)
    assert first == "2024-03-05 08:30:00+08:00,09:15:00+08:00"
    zone.hours = 9
    assert JOIN(",", False, host) == "2024-03-05 08:30:00+09:00,09:15:00+09:00"
    fixed = dt.timezone(dt.timedelta(hours=8))  # a fixed offset: kept
    cells = [dt.datetime(2024, 3, 5, 8, 30, tzinfo=fixed), dt.time(9, 15, tzinfo=dt.timezone.utc)]
    host = host_range(cells)
    for _ in range(2):
        assert JOIN(",", False, host) == tc.join(",", False, cells) == "2024-03-05 08:30:00+08:00,09:15:00+00:00"


def test_many_ranges_and_delimiters_keep_their_own_answers():
    blocks = [host_range([float(i), str(i), None]) for i in range(1, 41)]  # more than are kept
    for _ in range(2):
        for i, b in enumerate(blocks, start=1):
            for d in (",", ";", "/", "|", "、", ""):  # more than are kept per range
                assert JOIN(d, False, b) == d.join([f"{float(i)}", str(i), "None"])
                assert JOIN(d, True, b) == d.join([f"{float(i)}", str(i)])


cells = st.one_of(st.none(), st.booleans(), st.integers(-10 ** 20, 10 ** 20),
                  st.floats(allow_nan=True, allow_infinity=True), st.text(alphabet="ab甲 ", max_size=3),
                  st.sampled_from([DIV0, NA]), st.dates())


@settings(max_examples=200, deadline=None)
@given(st.lists(cells, max_size=12), st.booleans(), st.sampled_from([",", "", "、"]))
def test_join_model_over_kept_ranges(values, ignore, delimiter):
    host = host_range(values)
    want = tc.join(delimiter, ignore, values)
    assert JOIN(delimiter, ignore, host) == want
    assert JOIN(delimiter, ignore, host) == want
