"""matchcells: nlp_vlookup (fuzzy lookup) and xLookup (extended lookup)."""
import inspect
import random
import re
import warnings

import jieba
import numpy as np
import pandas as pd
import pytest
from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
from sklearn.metrics.pairwise import cosine_similarity

import xloil as xlo
from vantorpy import matchcells
from vantorpy.matchcells import nlp_vlookup, xLookup


# ---------------------------------------------------------------- the module


def test_module_and_signatures():
    assert matchcells.SCRIPT_DIR.endswith("vantorpy")
    for name in ("os", "sys", "re", "np", "pd", "feature_extraction", "metrics", "xlo"):
        assert hasattr(matchcells, name), name
    sig = inspect.signature(nlp_vlookup)
    assert str(sig) == ("(lookup_value, table_array, col_index_num: 'int' = 1, include_score=False, "
                        "all_matches=False, threshold=0.3, tokenizer_type='')")
    doc = nlp_vlookup.__doc__
    assert doc.startswith("\n    Perform a VLOOKUP-like operation") and doc.endswith("\n    ")
    assert "\n            tokenizer_type (str): For Chinese text." in doc
    assert "\n" + " " * 54 + "if empty, use jieba.lcut for lookup_value with length>=4" in doc
    assert str(inspect.signature(xLookup)) == (
        "(search_key, lookup_range, result_range, missing_value=None, match_mode=0, search_mode=1)")
    assert xLookup.__doc__ is None


# ---------------------------------------------------------------- nlp_vlookup: the reference


def reference_scores(lookup, table, tokenizer_type=""):
    """The vectorizer and full similarity matrix of the plain computation."""
    corpus = [str(r[0]) if len(r) > 0 and r[0] is not None else "" for r in table]
    words = [str(lookup)] + corpus
    if any(re.search("[\u4e00-\u9fff]", t) for t in corpus):
        kind = str(tokenizer_type).lower()
        if kind == "jieba":
            tok = jieba.lcut
        elif kind == "char":
            tok = list
        else:
            tok = jieba.lcut if len(str(lookup)) >= 4 else list
        vec = TfidfVectorizer(tokenizer=tok)
    else:
        vec = CountVectorizer()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        vectors = vec.fit_transform(words).toarray()
    return cosine_similarity(vectors)[0][1:]


LATIN = ["apple", "Pie", "banana", "split", "cherry", "tart", "x", "a1", "b_2", "Ünïcode", "naïve", "42",
         "3.5", "APPLE-pie", "e-mail"]
CHINESE = ["北京", "上海", "公司", "有限", "科技", "银行", "中国", "人民", "市", "区", "A", "b", " ", "，", "股份"]


def random_table(rng, alphabet, n, chinese):
    sep = "" if chinese else " "
    rows = []
    for i in range(n):
        text = sep.join(rng.choice(alphabet) for _ in range(rng.randint(0, 5)))
        rows.append([text if rng.random() > 0.05 else None, i])
    return rows


@pytest.mark.parametrize("chinese", [False, True], ids=["latin", "chinese"])
@pytest.mark.parametrize("tokenizer_type", ["", "char", "JIEBA"])
def test_scores_equal_the_full_vectorizer_computation(chinese, tokenizer_type):
    rng = random.Random(hash((chinese, tokenizer_type)) & 0xFFFF)
    alphabet = CHINESE if chinese else LATIN
    for _ in range(6):
        table = random_table(rng, alphabet, 150, chinese)
        lookup = (table[rng.randrange(len(table))][0] or "") + rng.choice(alphabet)
        got = nlp_vlookup(lookup, table, None, True, True, 0, tokenizer_type)
        ours = np.zeros(len(table))
        ours[got[1].astype(int).to_numpy()] = got["score"].to_numpy()
        np.testing.assert_allclose(ours, reference_scores(lookup, table, tokenizer_type), rtol=0, atol=1e-9)


def test_cached_table_follows_changes_of_the_table():
    table = [["苹果手机", 1], ["香蕉牛奶", 2], ["苹果汁", 3]]
    first = nlp_vlookup("苹果", table, 2, True, True, 0)
    table[2][0] = "橙汁"  # same object, new text: the tokens are made anew
    second = nlp_vlookup("苹果", table, 2, True, True, 0)
    assert list(first[1]) == [3, 1, 2]  # the shorter text weighs its shared characters more
    assert list(second[1]) == [1, 2, 3] and second["score"].iloc[1] == 0
    np.testing.assert_allclose(second["score"], sorted(reference_scores("苹果", table), reverse=True), atol=1e-12)


# ---------------------------------------------------------------- nlp_vlookup: results

FRUIT = [["apple pie", 10, "x"], ["banana split", 20, "y"], ["apple tart", 30, "z"], [None, 40, "w"]]


def test_best_row_and_column_selection():
    best = nlp_vlookup("Apple pie", FRUIT)  # the first column by default: the candidate itself
    assert list(best.columns) == [0] and list(best.index) == ["apple pie"] and best.iloc[0, 0] == "apple pie"
    second = nlp_vlookup("Apple pie", FRUIT, 2, True)
    assert list(second.columns) == [1, "score"] and second.iloc[0].tolist() == [10, 1.0]
    every = nlp_vlookup("apple", FRUIT, None, True, True, 0)
    assert list(every.columns) == [0, 1, 2, "score"]
    assert list(every.index) == ["apple pie", "apple tart", "banana split", ""]
    assert list(every["score"].round(6)) == [0.707107, 0.707107, 0.0, 0.0]
    assert pd.isna(nlp_vlookup("apple", [["apple", 1, 2], ["pear"]], None, False, True, 0).iloc[1, 2])
    assert every.loc["", 1] == 40  # an empty first cell takes part with the empty text


@pytest.mark.parametrize("args, index", [
    (("apple", FRUIT, 2, False, True, 0.5), ["apple pie", "apple tart"]),  # score 0.707 reaches 0.5
    (("apple pie", FRUIT, 2, False, True, 1.0), ["apple pie"]),  # a score of exactly the threshold stays
    (("cherry", FRUIT, 9, False, True, 0.3), []),  # nothing reaches it: empty, even with a bad column
    ((123, [["123", 1], ["124", 2]], 2, False, False), ["123"]),  # a number is looked up as its text
])
def test_threshold_and_all_matches(args, index):
    got = nlp_vlookup(*args)
    assert list(got.index) == index
    if not index:
        assert got.shape == (0, 0)


def test_same_text_twice_gives_both_rows():
    got = nlp_vlookup("north", [["north", 1], ["south", 2], ["north", 3]], 2, True, True)
    assert list(got[1]) == [1, 3] and got["score"].tolist() == pytest.approx([1.0, 1.0])


def test_chinese_tokenizer_choice():
    table = [["北京市朝阳区", "a"], ["北京大学", "b"], ["上海市浦东新区", "c"]]
    # 3 characters: split into characters; 4 or more: jieba words
    for lookup in ("北京市", "北京大学生", "上海浦东"):
        got = nlp_vlookup(lookup, table, 2, True, True, 0)
        ref = reference_scores(lookup, table)
        assert sorted(got["score"], reverse=True) == pytest.approx(sorted(ref, reverse=True), abs=1e-12)
    # " jieba" is no match for "jieba" and falls to the automatic rule
    auto = nlp_vlookup("北京市", table, 2, True, True, 0, " jieba")
    assert auto["score"].tolist() == pytest.approx(nlp_vlookup("北京市", table, 2, True, True, 0)["score"].tolist())
    # a table without Chinese is counted, whatever the tokenizer says
    latin = nlp_vlookup("big data", [["big data tools", 1], ["small data", 2]], 2, True, True, 0, "char")
    assert latin["score"].tolist() == pytest.approx([2 / np.sqrt(6), 1 / 2])


@pytest.mark.parametrize("args, kwargs, exc, text", [
    # each reason names the argument, what it is and what to change
    ((None, FRUIT), {}, ValueError, "参数 lookup_value 是空的：请填要查找的文本，或选一个有内容的单元格"),
    (("a", None), {}, ValueError, "参数 table_array 是空的：请选要查找的表格，第一列是候选文本"),
    (("a", FRUIT), {"threshold": 1.5}, ValueError,
     "参数 threshold 为 1.5，但相似度阈值在 0 到 1 之间：请填 0 到 1 之间的数，如 0.3"),
    (("a", FRUIT), {"threshold": -0.1}, ValueError, "参数 threshold 为 -0.1，但相似度阈值在 0 到 1 之间"),
    (("a", FRUIT), {"threshold": float("nan")}, ValueError, "参数 threshold 为 nan，但相似度阈值在 0 到 1 之间"),
    (("a", FRUIT), {"threshold": "0.5"}, TypeError, "参数 threshold 为 '0.5'，不是数字：请填 0 到 1 之间的数，如 0.3"),
    # a column number below 1, said with the columns the table has (when it can be read)
    (("a", FRUIT), {"col_index_num": 0}, ValueError, "参数 col_index_num 为 0，但列号从 1 数起：请填 1 到 3 之间的列号"),
    (("a", FRUIT), {"col_index_num": -(2**70)}, ValueError,
     f"参数 col_index_num 为 {-(2**70)}，但列号从 1 数起：请填 1 到 3 之间的列号"),
    (("a", [["x"], ["y", 1, 2, 3]]), {"col_index_num": 0}, ValueError, "请填 1 到 4 之间的列号"),
    (("a", []), {"col_index_num": 0}, ValueError, "参数 col_index_num 为 0，但表格没有列：请先选有数据的表格"),
    (("a", 5), {"col_index_num": 0}, ValueError, "参数 col_index_num 为 0，但列号从 1 数起：请填 1 或更大的列号"),
    (("a", FRUIT), {"col_index_num": 2.0}, TypeError,
     "Argument 'col_index_num' has incorrect type (expected int, got float)"),
    (("a", FRUIT), {"col_index_num": True}, TypeError,
     "Argument 'col_index_num' has incorrect type (expected int, got bool)"),
    (("apple", FRUIT), {"col_index_num": 4}, IndexError, "参数 col_index_num 为 4，但表格只有 3 列：请填 1 到 3 之间的列号"),
    (("a", 5), {}, TypeError, "not iterable"),
    (("a", [1, 2]), {}, TypeError, "has no len()"),
    (("!", [["?"], ["-"]]), {}, ValueError, "查找值和表格第一列都没有可比较的词（只有标点、空白或单个字母）：请换一个含文字或数字的查找值"),
    (("a",), {}, TypeError, "nlp_vlookup() takes at least 2 positional arguments (1 given)"),
    (("a", FRUIT), {"tokeniser": "x"}, TypeError, "unexpected keyword argument 'tokeniser'"),
])
def test_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        nlp_vlookup(*args, **kwargs)
    assert text in str(info.value)


def test_type_error_comes_before_the_segmenter(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "jieba", None)  # the segmenter cannot be loaded
    with pytest.raises(TypeError, match="incorrect type"):
        nlp_vlookup("a", FRUIT, 1.0)
    with pytest.raises(ImportError):
        nlp_vlookup("a", FRUIT)  # every call loads it, whatever the table


# ---------------------------------------------------------------- xLookup

KEYS = [[10], [20], [30]]
VALUES = [["a"], ["b"], ["c"]]


@pytest.mark.parametrize("key, mode, expected", [
    (20, 0, "b"), (25, 0, "none"),
    # next larger: an exact match first, "none" past the top end
    (15, 1, "b"), (20, 1, "b"), (5, 1, "a"), (30, 1, "c"), (35, 1, "none"),
    # next smaller: an exact match first, "none" below the first element
    (25, -1, "b"), (20, -1, "b"), (10, -1, "a"), (5, -1, "none"), (35, -1, "c"),
    (20.0, 1.0, "b"),  # modes compare as numbers
    (15, 2, "none"),  # any other mode is plain equality
])
def test_match_modes(key, mode, expected):
    assert xLookup(key, KEYS, VALUES, "none", mode) == expected


@pytest.mark.parametrize("key, lookup, results, kwargs, expected", [
    # the first of two equal keys in range order; after sorting, in ascending order
    ("k", ["k", "j", "k"], [1, 2, 3], {}, 1),
    (20, [30, 20, 10, 20], ["a", "b", "c", "d"], {"search_mode": 2}, "b"),
    (15, [30, 10, 20], ["a", "b", "c"], {"match_mode": 1, "search_mode": 2}, "c"),
    (15, [30, 10, 20], ["a", "b", "c"], {"match_mode": 1, "search_mode": -2}, "c"),
    # numbers compare as numbers, also beside texts in the same range
    (20, [10, "x", 20], ["a", "b", "c"], {}, "c"),
    (9, [10, "x", 2], ["a", "b", "c"], {"match_mode": 1}, "a"),
    (9, [10, "100", 2], ["a", "b", "c"], {"match_mode": -1}, "c"),
    ("20", [10, 20], ["a", "b"], {"missing_value": "no"}, "no"),
    ("a*", ["abc", "a*"], [1, 2], {"match_mode": 2}, 2),  # no wildcards
    # a column and a row of the same size pair by position
    (3, [[1], [2], [3]], [[7, 8, 9]], {}, 9),
    ("b", np.array([["a"], ["b"]], dtype=object), np.array([[1.0], [2.0]], dtype=object), {}, 2.0),
    # numpy's numbers are numbers, as key and as cells
    (np.int64(20), [[10], [20], [30]], ["a", "b", "c"], {}, "b"),
    (20, [[np.int64(10)], [np.float32(20)]], ["a", "b"], {}, "b"),
    (np.int32(15), [10, 20, 30], ["a", "b", "c"], {"match_mode": -1}, "a"),
])
def test_lookups(key, lookup, results, kwargs, expected):
    assert xLookup(key, lookup, results, **kwargs) == expected


def test_failures_print_and_answer_na(capsys):
    assert xLookup(1, [1, 2], [1, 2, 3]) is xlo.CellError.NA  # sizes differ: nothing printed
    assert capsys.readouterr().out == ""
    assert xLookup(1, 5, [1]) is xlo.CellError.NA
    assert capsys.readouterr().out == "Error evaluating XLOOKUP function: object of type 'int' has no len()\n"
    with pytest.raises(TypeError):
        xLookup(1, [1])  # argument errors are not caught


NA, DIV0 = xlo.CellError.NA, xlo.CellError.Div0


@pytest.mark.parametrize("keys, kwargs, expected", [
    # a column of keys answers a column, a row a row, a block a block, a flat list a flat list
    ([[20], [25], [10]], {}, [["b"], [None], ["a"]]),
    ([[20, 10, 99]], {"missing_value": "无"}, [["b", "a", "无"]]),
    ([[20, 10], [30, 5]], {"missing_value": 0}, [["b", "a"], ["c", 0]]),
    ([20, 30], {}, ["b", "c"]),
    (np.array([[20.0], [10.0]], dtype=object), {}, [["b"], ["a"]]),
    (np.array([30.0, 20.0]), {}, ["c", "b"]),
    # each key by the modes
    ([[15], [35], [5]], {"match_mode": 1, "missing_value": "无"}, [["b"], ["无"], ["a"]]),
    ([[25], [5]], {"match_mode": -1, "missing_value": "无"}, [["b"], ["无"]]),
    # an error value among the keys is that cell's answer; an empty key is looked up as one
    ([[DIV0], [20], [None]], {"missing_value": "无"}, [[DIV0], ["b"], ["无"]]),
    # a missing value of one cell given as a range is that cell
    ([[20], [25]], {"missing_value": [["无"]]}, [["b"], ["无"]]),
    # a number of the array library (no dimension) and a range of no cells are one key
    (np.float64(20.0), {}, "b"),
    ([], {"missing_value": "无"}, "无"),
])
def test_a_range_of_keys_answers_each_key_in_its_place(keys, kwargs, expected, capsys):
    assert xLookup(keys, KEYS, VALUES, **kwargs) == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("seed", range(12))
def test_a_range_of_keys_answers_as_its_keys_one_by_one(seed):
    """Keys in a block (lists, or an array the host sealed) over lists and sealed ranges:
    each place holds what the key there answers alone, by the index and by the scan."""
    from vantorhost.run_args import sealed
    r = random.Random(seed)
    pool = [1.0, 2.0, 3.5, "a", "b", "北京", None, True, 7]
    n = r.randrange(1, 12)
    lookup = [[r.choice(pool)] for _ in range(n)]
    results = [[f"r{i}"] for i in range(n)]
    for keys_of in (lambda b: b, lambda b: sealed(np.array(b, dtype=object))):
        for ranges_of in (lambda b: b, lambda b: sealed(np.array(b, dtype=object))):
            rows, cols = r.randrange(1, 4), r.randrange(1, 3)
            block = [[r.choice(pool + [9.0, "c"]) for _ in range(cols)] for _ in range(rows)]
            mode, search = r.choice([0, 1, -1]), r.choice([1, 2])
            got = xLookup(keys_of(block), ranges_of(lookup), ranges_of(results), "无", mode, search)
            want = [[xLookup(k, lookup, results, "无", mode, search) for k in row] for row in block]
            assert got == want, (block, lookup, mode, search)


def test_a_range_of_keys_fails_key_by_key_and_refuses_a_missing_block(capsys):
    """A key whose lookup fails answers #N/A in its own place, with its printed line, the
    others their answers. Each key not found would need a whole block of missing values in
    its one place: refused by both sizes."""
    assert xLookup([[2j], [20]], [[1j], [20]], VALUES[:2]) == [[NA], ["b"]]
    assert capsys.readouterr().out == ("Error evaluating XLOOKUP function: '<' not supported between instances of "
                                       "'complex' and 'complex'\n")
    assert xLookup([[20], [25]], KEYS, VALUES, [["无"], ["否"], ["不"]]) is NA
    assert capsys.readouterr().out == (
        "Error evaluating XLOOKUP function: 参数 search_key 是 2 个单元格，每个找不到的值都要换成参数 missing_value "
        "的一个值，而 missing_value 是 3 个单元格：请把 missing_value 改成一个值（如 \"无\"），或只查一个值\n")


def self_holding():
    rng = [1]
    rng.append(rng)
    return rng


def nested(depth):
    rng = [1]
    for _ in range(depth):
        rng = [rng]
    return rng


@pytest.mark.parametrize("lookup, results", [
    (self_holding(), [1, 2]),
    ([1, 2], self_holding()),
    (nested(100_000), [1]),
    ([1], nested(100_000)),
])
def test_ranges_that_hold_themselves_or_nest_too_deep_answer_na(capsys, lookup, results):
    assert xLookup(1, lookup, results) is xlo.CellError.NA
    assert "嵌套超过 100 层" in capsys.readouterr().out
    assert xLookup(1, nested(98), [7]) == 7  # deep but within the limit


# ---------------------------------------------------------------- nlp_vlookup: the host's range

def host_array(rows):
    """A table as the host runner hands it: sealed (read-only at birth, sealed so with the add-in)."""
    from vantorhost.run_args import sealed
    width = max(len(r) for r in rows)
    a = np.empty((len(rows), width), dtype=object)
    for i, r in enumerate(rows):
        a[i, :len(r)] = r
    return sealed(a)


def reference_order(scores, threshold):
    """Rows reaching the threshold."""
    return [i for i, s in enumerate(scores) if s >= threshold - 1e-12]


@pytest.mark.parametrize("chinese", [False, True], ids=["latin", "chinese"])
@pytest.mark.parametrize("tokenizer_type", ["", "char"])
def test_a_host_range_is_read_in_place_and_scored_as_the_vectorizer_does(chinese, tokenizer_type):
    rng = random.Random(7 + chinese)
    alphabet = CHINESE if chinese else LATIN
    table = random_table(rng, alphabet, 200, chinese)
    arr = host_array(table)
    for _ in range(12):  # the range's index is kept from the first lookup on
        lookup = (table[rng.randrange(len(table))][0] or "") + rng.choice(alphabet)
        want = reference_scores(lookup, table, tokenizer_type)
        for threshold in (0.3, 0.0):
            got = nlp_vlookup(lookup, arr, 2, True, True, threshold, tokenizer_type)
            rows, scores = list(got[1]), list(got["score"])
            order = reference_order(want, threshold)
            assert sorted(rows) == sorted(order)  # the second column holds the row number
            np.testing.assert_allclose(scores, [want[i] for i in rows], atol=1e-9)
            assert all(a >= b - 1e-12 for a, b in zip(scores, scores[1:]))
            best = nlp_vlookup(lookup, arr, None, False, False, threshold, tokenizer_type)
            listed = nlp_vlookup(lookup, [list(r) for r in table], None, False, False, threshold, tokenizer_type)
            assert best.equals(listed)
            assert list(best[1]) == rows[:1] and (not order or want[rows[0]] >= max(want) - 1e-12)


def test_a_changed_range_is_read_anew():
    table = [["苹果手机", 1], ["香蕉牛奶", 2], ["苹果汁", 3]]
    arr = host_array(table)
    assert list(nlp_vlookup("苹果汁", arr, 2)[1]) == [3]
    assert list(nlp_vlookup("苹果汁", arr, 2)[1]) == [3]
    table[2][0] = "橙汁"
    changed = host_array(table)  # the sheet changed: the host hands a new array
    assert list(nlp_vlookup("苹果汁", changed, 2)[1]) == [1]
    writable = np.array(table, dtype=object)
    assert list(nlp_vlookup("香蕉", writable, 2)[1]) == [2]
    writable[1, 0] = "苹果派"  # an array that can be written is read at every call
    assert nlp_vlookup("香蕉", writable, 2).empty
    assert list(nlp_vlookup("苹果汁", arr, 2)[1]) == [3]  # the first array still answers for itself
    # read-only, but with an older view that writes, or with writing turned on and off again
    owner = np.array([["苹果手机", 1], ["香蕉牛奶", 2], ["苹果汁", 3]], dtype=object)
    writer = owner[:]
    owner.flags.writeable = False
    for _ in range(2):
        assert list(nlp_vlookup("香蕉", owner, 2)[1]) == [2]
    writer[1, 0] = "苹果派"
    assert nlp_vlookup("香蕉", owner, 2).empty
    owner.flags.writeable = True
    owner[1, 0] = "香蕉牛奶"
    owner.flags.writeable = False
    assert list(nlp_vlookup("香蕉", owner, 2)[1]) == [2]


def test_the_published_formula_takes_the_host_range():
    import vantorui as ui
    arr = host_array([["苹果手机", 1.0], ["香蕉牛奶", 2.0], ["苹果汁", 3.0]])
    f = ui.PUBLISHED["vFuzzyLookup"]
    assert list(f("苹果汁", arr, 2.0)[1]) == [3.0]
    assert list(f("香蕉", arr, "全部", True).columns) == [0, 1, "score"]


def test_the_word_segmenter_keeps_its_cache_in_the_add_ins_folder(tmp_path):
    """jieba's dictionary cache (about 9 MB) goes to the add-in's own folder, never into
    the temporary folder; a fresh process, so that the segmenter starts from nothing."""
    import os
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    local, temp = tmp_path / "local", tmp_path / "temp"
    temp.mkdir()
    code = ("from vantorpy.matchcells import nlp_vlookup; "
            "print(nlp_vlookup('北京市朝阳区', [['北京市朝阳区', 'a'], ['上海市', 'b']], 2, False, False, 0, 'jieba'))")
    env = dict(os.environ, LOCALAPPDATA=str(local), TMPDIR=str(temp),
               PYTHONPATH=os.pathsep.join([os.path.join(root, "standins"), root]))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=str(tmp_path),
                          timeout=120)
    assert proc.returncode == 0 and proc.stdout.split()[-1] == "a", proc.stderr  # the row found
    assert (local / "vantorpy" / "jieba.cache").stat().st_size > 1_000_000
    assert list(temp.iterdir()) == []
