"""Stand-in for xloil.pandas: the table converter marker `PDFrame`."""


class PDFrame:
    """Convert between a range (first row = column names) and a DataFrame.

    Used as an annotation (`PDFrame(index=False)`); `read` and `write` do the
    conversion for callers that need it.
    """

    def __init__(self, index=None, headings=True, dates=None):
        self.index = index
        self.headings = headings
        self.dates = dates

    def __repr__(self):
        return f"PDFrame(index={self.index!r})"

    def read(self, array):
        import pandas as pd
        rows = [list(r) for r in array]
        if not rows:
            return pd.DataFrame()
        if self.headings:
            return pd.DataFrame(rows[1:], columns=rows[0])
        return pd.DataFrame(rows)

    def write(self, frame):
        rows = [list(frame.columns)] if self.headings else []
        if self.index:
            rows = [[frame.index.name or ""] + rows[0]] if rows else []
            rows += [[i] + list(r) for i, r in zip(frame.index, frame.itertuples(index=False))]
        else:
            rows += [list(r) for r in frame.itertuples(index=False)]
        return rows


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    raise AttributeError(f"the stand-in module xloil.pandas lacks {name!r}")
