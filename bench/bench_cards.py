"""idcard_info and validate_bank_card over N numbers against a plain-Python version of
the same rules (area table read once, date test with strptime, odd/even gender, ISO 7064
MOD 11-2 check character; blanks removed, decimal digits, leading digits, length, Luhn),
in one run.

    python bench/bench_cards.py [N ...]      (default: 100000)

Each line prints the best time of a few runs and the ratio plain/ours (higher is better;
the goal is >= 5)."""
import datetime as dt
import json
import os
import random
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(ROOT, "standins"), ROOT, HERE]

from _timing import best  # noqa: E402
from vantorpy import toolcells  # noqa: E402

# ---------------------------------------------------------------------------
# the plain-Python version

_AREAS = None
_WEIGHTS = (7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2)


def _areas():
    global _AREAS
    if _AREAS is None:
        with open(os.path.join(ROOT, "vantorpy", "static", "area.json"), "r", encoding="utf8") as fh:
            _AREAS = {a["num"]: a for a in json.load(fh)}
    return _AREAS


def plain_idcard_info(idcard):
    result = {"code": 0, "msg": "success", "idcard": idcard}
    if len(idcard) != 18:
        return {"code": 1, "msg": "身份证长度不正确"}
    area = _areas().get(idcard[:6])
    if area is None:
        return {"code": 1, "msg": "地区编码不正确"}
    result.update(area)
    try:
        dt.datetime.strptime(idcard[6:14], "%Y%m%d")
    except ValueError:
        return {"code": 1, "msg": "生日格式不正确"}
    result["birth"] = idcard[6:14]
    if not idcard[16].isdecimal():
        return {"code": 1, "msg": "性别编码不正确"}
    result["gender"] = "男" if int(idcard[16]) % 2 else "女"
    if not idcard[:17].isdecimal():
        return {"code": 1, "msg": "校验码不正确"}
    check = "10X98765432"[sum(int(c) * w for c, w in zip(idcard, _WEIGHTS)) % 11]
    if idcard[17].upper() != check:
        return {"code": 1, "msg": "校验码不正确"}
    return result


def plain_validate_bank_card(card_number):
    n = card_number.replace(" ", "")
    if not n or not n.isdecimal():
        return False, "卡号包含非数字字符"
    if not re.match(r"^(62|4|5|9)", n):
        return False, "卡号开头应为62/4/5/9"
    if len(n) not in (16, 19):
        return False, "卡号长度应为16或19位"
    total = 0
    for i, c in enumerate(reversed(n)):
        d = int(c)
        if i % 2:
            d *= 2
            d = d // 10 + d % 10
        total += d
    return (True, "卡号有效") if total % 10 == 0 else (False, "Luhn校验失败")


# ---------------------------------------------------------------------------


def make_ids(n, seed=3):
    rnd = random.Random(seed)
    codes = list(_areas())
    out = []
    for _ in range(n):
        body = rnd.choice(codes) + f"{rnd.randrange(1950, 2010)}{rnd.randrange(1, 13):02d}{rnd.randrange(1, 31):02d}"
        body += f"{rnd.randrange(1000):03d}"
        check = "10X98765432"[sum(int(c) * w for c, w in zip(body, _WEIGHTS)) % 11]
        kind = rnd.random()
        if kind < 0.1:
            out.append(body)  # wrong length
        elif kind < 0.2:
            out.append(body + ("0" if check != "0" else "1"))  # wrong check
        else:
            out.append(body + check)
    return out


def make_cards(n, seed=5):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        lead = rnd.choice(["62", "4", "5", "9", "60"])
        length = rnd.choice([16, 19, 19, 18])
        digits = lead + "".join(rnd.choice("0123456789") for _ in range(length - len(lead)))
        out.append(" ".join(digits[i:i + 4] for i in range(0, len(digits), 4)) if rnd.random() < 0.3 else digits)
    return out


def main(argv):
    sizes = [int(a) for a in argv[1:]] or [100000]
    for n in sizes:
        ids, cards = make_ids(n), make_cards(n)
        for name, ours, plain, data in [("idcard_info", toolcells.idcard_info, plain_idcard_info, ids),
                                        ("validate_bank_card", toolcells.validate_bank_card,
                                         plain_validate_bank_card, cards)]:
            t_ours, r_ours = best(lambda: [ours(x) for x in data], 5)
            t_plain, r_plain = best(lambda: [plain(x) for x in data], 3)
            assert r_ours == r_plain, name
            print(f"{name:20s} N={n:>8}  ours {t_ours * 1e3:8.1f} ms  plain {t_plain * 1e3:8.1f} ms  "
                  f"ratio {t_plain / t_ours:5.1f}")


if __name__ == "__main__":
    main(sys.argv)
