"""Pictures of ranges, shapes and charts, as Excel puts them on the clipboard.

They are plain drawings (grid and texts, outlines, series lines): enough for
a screenshot command to have a real picture to save.
"""
from __future__ import annotations

from PIL import Image, ImageDraw

from .values import text_of

_PX_PER_CHAR = 7
_ROW_PX = 20
_MAX_PX = 4000


def range_picture(rng):
    r1, c1, r2, c2 = rng._first()
    r2 = min(r2, r1 + 199)
    c2 = min(c2, c1 + 49)
    sheet = rng._sheet
    widths = [int(sheet._col_widths.get(c, 8.43) * _PX_PER_CHAR) + 5 for c in range(c1, c2 + 1)]
    w = min(sum(widths) + 1, _MAX_PX)
    h = min((r2 - r1 + 1) * _ROW_PX + 1, _MAX_PX)
    img = Image.new("RGB", (max(w, 1), max(h, 1)), "white")
    draw = ImageDraw.Draw(img)
    y = 0
    for r in range(r1, r2 + 1):
        x = 0
        for j, c in enumerate(range(c1, c2 + 1)):
            draw.rectangle([x, y, x + widths[j], y + _ROW_PX], outline=(208, 215, 229))
            cell = sheet._cells.get((r, c))
            if cell is not None and cell.value is not None:
                text = text_of(cell.value)
                try:
                    draw.text((x + 3, y + 4), text.encode("latin-1", "replace").decode("latin-1"), fill="black")
                except Exception:  # pragma: no cover - fonts differ between machines
                    pass
            x += widths[j]
        y += _ROW_PX
    return img


def shapes_picture(shapes):
    if not shapes:
        return Image.new("RGB", (1, 1), "white")
    left = min(s.Left for s in shapes)
    top = min(s.Top for s in shapes)
    right = max(s.Left + s.Width for s in shapes)
    bottom = max(s.Top + s.Height for s in shapes)
    w = int(min(max(right - left, 1), _MAX_PX)) + 2
    h = int(min(max(bottom - top, 1), _MAX_PX)) + 2
    img = Image.new("RGB", (w, h), "white")
    draw = ImageDraw.Draw(img)
    for s in shapes:
        box = [s.Left - left, s.Top - top, s.Left - left + s.Width, s.Top - top + s.Height]
        if s._chart is not None:
            _draw_chart(draw, s._chart, box)
        else:
            draw.rectangle(box, outline=(192, 0, 0))
    return img


def chart_picture(chart):
    shape = chart._shape
    w, h = int(max(shape.Width, 10)), int(max(shape.Height, 10))
    img = Image.new("RGB", (min(w, _MAX_PX), min(h, _MAX_PX)), "white")
    _draw_chart(ImageDraw.Draw(img), chart, [0, 0, w - 1, h - 1])
    return img


def _draw_chart(draw, chart, box):
    draw.rectangle(box, outline=(128, 128, 128))
    x0, y0, x1, y1 = box
    for k, s in enumerate(chart._series):
        vals = [v for v in s._values if isinstance(v, (int, float)) and not isinstance(v, bool)]
        if len(vals) < 2:
            continue
        lo, hi = min(vals), max(vals)
        span = (hi - lo) or 1
        pts = [(x0 + 10 + i * (x1 - x0 - 20) / (len(vals) - 1),
                y1 - 10 - (v - lo) / span * (y1 - y0 - 20)) for i, v in enumerate(vals)]
        rgb = int(s.Format.Line.ForeColor.RGB or 0)
        draw.line(pts, fill=(rgb & 255, (rgb >> 8) & 255, (rgb >> 16) & 255), width=2)
