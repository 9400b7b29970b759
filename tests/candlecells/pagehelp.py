"""Reading a written ECharts page back: its inline script, the options object, the
script functions inside it and the barData table."""
import json
import re
from html.parser import HTMLParser


class _Scripts(HTMLParser):
    def __init__(self):
        super().__init__()
        self.scripts = []  # (attributes, text)
        self._in = None

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self._in = (dict(attrs), [])

    def handle_data(self, data):
        if self._in is not None:
            self._in[1].append(data)

    def handle_endtag(self, tag):
        if tag == "script" and self._in is not None:
            self.scripts.append((self._in[0], "".join(self._in[1])))
            self._in = None


def scripts(html):
    """The page's script elements as an HTML parser sees them: (attributes, text)."""
    p = _Scripts()
    p.feed(html)
    return p.scripts


FUNCTION = re.compile(r"function\(params\) \{.*?(,?)[ ]*$", re.M)


def read_page(path):
    """{"html", "scripts", "option", "functions", "bar_data"} of a written page."""
    with open(path, encoding="utf-8") as f:
        html = f.read()
    found = scripts(html)
    inline = [text for attrs, text in found if "src" not in attrs]
    assert len(inline) == 1, inline
    body = inline[0]
    m = re.search(r"var option_\w+ = (\{.*?\});\s*chart_\w+\.setOption", body, re.S)
    text = m.group(1)
    functions = [f.group(0).rstrip(", ") for f in FUNCTION.finditer(text)]
    option = json.loads(FUNCTION.sub(lambda f: '"<function>"' + f.group(1), text))
    bar = re.search(r"var barData = (.*)", body)
    return {"html": html, "scripts": found, "option": option, "functions": functions,
            "bar_data": json.loads(bar.group(1)) if bar else None}
