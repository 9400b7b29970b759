"""The plain Python transcription of the date-difference benchmarks: whole months
between two date cells (serial numbers)."""
import datetime as dt

EXCEL_EPOCH = dt.date(1899, 12, 30).toordinal()


def whole_months(pairs):
    """For each (start, end) pair of serial numbers: whole months from the earlier date
    to the later one, negated when the start is the later one."""
    out = []
    fromordinal = dt.date.fromordinal
    for a, b in pairs:
        s, e = fromordinal(EXCEL_EPOCH + int(a)), fromordinal(EXCEL_EPOCH + int(b))
        sign = 1
        if s > e:
            s, e, sign = e, s, -1
        out.append(sign * ((e.year - s.year) * 12 + e.month - s.month - (e.day < s.day)))
    return out
