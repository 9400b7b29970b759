"""The runner's indexes of spills and of the areas formulas read answer as a look at every
area would: random areas of every size (one cell, small blocks, whole columns and rows,
running ranges), random queries, spills put and taken away."""
import random

import pytest

from vantorhost.run_spills import ReadIndex, SpillMap, intersects

SHEET = "S"  # (the indexes only compare sheets)


def _area(rng):
    kind = rng.random()
    r, c = rng.randrange(1, 3000), rng.randrange(1, 40)
    if kind < 0.3:
        return r, c, r, c
    if kind < 0.6:
        return r, c, r + rng.randrange(0, 300), c + rng.randrange(0, 6)
    if kind < 0.75:
        return 1, c, r + rng.randrange(0, 3000), c  # a running range
    if kind < 0.85:
        return 1, c, 1_048_576, c + rng.randrange(0, 2)  # whole columns
    if kind < 0.95:
        return r, 1, r + rng.randrange(0, 3), 16_384  # whole rows
    return r, c, r + rng.randrange(1000, 5000), c + rng.randrange(10, 30)


@pytest.mark.parametrize("seed", range(4))
def test_the_readers_of_an_area_are_the_ones_whose_areas_meet_it(seed):
    rng = random.Random(seed)
    index, reads = ReadIndex(), []
    for n in range(3000):
        area = _area(rng)
        index.add(n, SHEET, area)
        reads.append(area)
    for _ in range(400):
        query = _area(rng)
        assert index.readers(SHEET, query) == {n for n, area in enumerate(reads) if intersects(area, query)}, query
    assert index.readers("T", (1, 1, 9, 9)) == set()


@pytest.mark.parametrize("seed", range(4))
def test_the_spills_inside_an_area_are_the_ones_that_meet_it(seed):
    rng = random.Random(seed)
    spills, live = SpillMap(), {}
    for step in range(3000):
        if live and rng.random() < 0.3:  # a spill taken away (its formula answers anew)
            key = rng.choice(list(live))
            assert spills.remove(key) == live.pop(key)
            continue
        r, c = rng.randrange(1, 2000), rng.randrange(1, 30)
        area = (r, c, r + rng.randrange(0, 40), c + rng.randrange(0, 4))
        if spills.inside(SHEET, area):  # refused where another one lies
            assert any(intersects(area, other) for other in live.values())
            continue
        assert not any(intersects(area, other) for other in live.values())
        key = (SHEET, r, c)
        spills.put(key, area)
        live[key] = area
        query = _area(rng)
        assert sorted(spills.inside(SHEET, query)) == sorted(k for k, a in live.items() if intersects(a, query))
    assert spills.on(SHEET) == bool(live) and spills.remove(("S", 0, 0)) is None
