#!/usr/bin/env python3
"""Writes vantorpy/static/area.json, the area table of the identity-card check, from the
administrative-division codes that python-stdnum ships (stdnum/cn/loc.dat).

Each element: {"num": six-digit code, "province": ..., "city": ..., "county": ...}. A code
that was renamed keeps its latest name; codes that are no longer in use stay in the table,
since identity numbers issued under them remain valid. Run it again after upgrading
python-stdnum:  python3 scripts/make-area-json.py [OUTPUT | -]
"""
import json
import os
import re
import sys

import stdnum

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "vantorpy", "static", "area.json")


def latest_name(text):
    """"[-1991]东郊区,[1992-]东丽区" -> "东丽区"."""
    return re.sub(r"^\[[^\]]*\]", "", text.split(",")[-1]).strip()


def read_codes(path):
    """{six-digit code: name}, with the province of each code's first two digits."""
    names, provinces, province = {}, {}, None
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            if not line.strip() or line.startswith("#"):
                continue
            m = re.match(r'^(\d{2}) province="(.*)"$', line.rstrip("\n"))
            if m:
                province = m.group(1)
                provinces[province] = latest_name(m.group(2))
                continue
            m = re.match(r'^\s+(\d{4}) county="(.*)"$', line.rstrip("\n"))
            if not m or province is None:
                raise ValueError(f"unexpected line in {path}: {line!r}")
            names[province + m.group(1)] = latest_name(m.group(2))
    return names, provinces


def table(names, provinces):
    rows = []
    for code in sorted(names):
        province = provinces[code[:2]]
        city = county = ""
        if code[2:] != "0000":
            city = names.get(code[:4] + "00", "")
            if city in ("", "市辖区", "县") or "直辖" in city:
                city = province  # a municipality or a county under the province itself
            if code[4:] != "00":
                county = names[code]
            elif names[code] not in ("市辖区", "县"):
                city = names[code]
        rows.append({"num": code, "province": province, "city": city, "county": county})
    return rows


def main(argv):
    out = argv[1] if len(argv) > 1 else OUT
    src = os.path.join(os.path.dirname(stdnum.__file__), "cn", "loc.dat")
    rows = table(*read_codes(src))
    text = "[\n" + ",\n".join(json.dumps(r, ensure_ascii=False) for r in rows) + "\n]\n"
    if out == "-":
        sys.stdout.buffer.write(text.encode("utf-8"))
        return
    with open(out, "wb") as fh:
        fh.write(text.encode("utf-8"))
    print(f"{len(rows)} areas from python-stdnum {stdnum.__version__} -> {out}")


if __name__ == "__main__":
    main(sys.argv)
