"""Where a run shows a secret, and in which form.

`shown_by(proc, folder)` gathers what a run of the host runner leaves to be read: its
console (stdout and stderr) and every file it wrote into its folder that a person reads:
each part of a workbook it saved (the cells' values and notes, the sheets' other parts;
the formulas' own texts left out, which are the user's: an address written into a formula
holds its token), pages, logs and other texts. The files a test put there itself (the
workbook it ran, the settings) are left out.

`leaks(secrets, shown)` names each secret found there, in each form a service or a program
may repeat it in: as written, in another case, percent-encoded, JSON-escaped, and inside
base64 whatever the bytes beside it (in either alphabet, also wrapped over lines, with its
"+", "/" and "=" percent-encoded or a JSON text's "\\/"), or as the base64 of the secret
alone (a short one's too: "YTFiMg=="). A secret is searched for in each text as it is, with
its line breaks, blanks and a JSON text's "\\n" taken out, and with its escapes read, on
every path alike: percent-encoding (once or again: "%252B"), a JSON text's "\\u" escapes (of
any character, "\\u005f" too), HTML references ("&#43;", "&#x2F;", "&amp;#43;").
"""
import base64
import html
import json
import os
import re
import zipfile
from urllib.parse import quote, unquote

# the texts of the files a person reads; other files (a downloaded file) are the user's own
TEXT_FILES = (".html", ".htm", ".txt", ".log", ".json", ".csv", ".md", ".xml", ".svg")
FORMULA = re.compile(r"<f\b[^>]*/>|<f\b[^>]*>.*?</f>", re.S)


def shown_by(proc, folder, own=("in.xlsx", "appdata")):
    """{place: text} of a run: "stdout", "stderr", and each text file and each part of each
    workbook under `folder` (by its path from there) but those of `own`."""
    shown = {"stdout": proc.stdout or "", "stderr": proc.stderr or ""}
    folder = os.fspath(folder)
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if os.path.relpath(os.path.join(root, d), folder) not in own]
        for name in files:
            path = os.path.join(root, name)
            where = os.path.relpath(path, folder)
            if where in own:
                continue
            if name.endswith((".xlsx", ".xlsm")) and zipfile.is_zipfile(path):
                with zipfile.ZipFile(path) as book:
                    for part in book.namelist():
                        text = FORMULA.sub("", book.read(part).decode("utf-8", "replace"))
                        shown[f"{where}:{part}"] = html.unescape(text)
            elif name.endswith(TEXT_FILES):
                with open(path, "rb") as f:
                    shown[where] = f.read().decode("utf-8", "replace")
    return shown


def forms_of(secret):
    """{form: text} of a secret as a service may repeat it. The base64 forms are the
    characters that stand for the secret's bytes alone, whichever of the three places
    after a run's start its bytes begin at."""
    forms = {"as written": secret, "percent-encoded": quote(secret, safe=""),
             "JSON-escaped": json.dumps(secret)[1:-1], "JSON-escaped, ASCII": json.dumps(secret, ensure_ascii=True)[1:-1]}
    data = secret.encode("utf-8", "surrogatepass")
    forms["base64 of it alone"] = base64.b64encode(data).decode()
    forms["URL-safe base64 of it alone"] = base64.urlsafe_b64encode(data).decode()
    for k in range(3):
        whole = base64.b64encode(b"\0" * k + data).decode()
        core = whole[4 * -(-k // 3):4 * ((k + len(data)) // 3)]
        if len(core) >= 6:  # (fewer would say little)
            forms[f"base64 at +{k}"] = core
            forms[f"URL-safe base64 at +{k}"] = core.replace("+", "-").replace("/", "_")
    return forms


UNICODE_ESCAPE = re.compile(r"\\+u([dD][89abAB][0-9a-fA-F]{2})\\+u([dD][c-fC-F][0-9a-fA-F]{2})|\\+u([0-9a-fA-F]{4})")


def _unescaped(m):
    if m.group(3):
        return chr(int(m.group(3), 16))
    high, low = int(m.group(1), 16), int(m.group(2), 16)
    return chr(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00))


def escapes_read(text):
    """`text` with its escapes read, again until none is left (at most a few rounds): HTML
    references, a JSON text's "\\u" escapes (with the backslashes of JSON inside JSON) and
    "\\/", percent-encoding."""
    for _ in range(4):
        read = unquote(UNICODE_ESCAPE.sub(_unescaped, html.unescape(text))).replace("\\/", "/")
        if read == text:
            break
        text = read
    return text


def readings(text):
    """The text as it is, without its line breaks, blanks and JSON "\\n", and that with its
    escapes read."""
    joined = re.sub(r"\s+|\\[nrt]", "", text)
    return [text, joined, escapes_read(joined), escapes_read(text)]


def forms_in(secret, text):
    """The forms of `secret` that `text` shows (in any case but base64's)."""
    seen = readings(text)
    found = []
    for form, written in forms_of(secret).items():
        base64_form = form.startswith(("base64", "URL-safe"))
        if any((written in t) if base64_form else (written.lower() in t.lower()) for t in seen):
            found.append(form)
    return found


def leaks(secrets, shown):
    """[(secret, form, place)] for each secret found in a text of `shown` ({place: text})."""
    return [(secret, form, place) for secret in secrets for place, text in shown.items()
            for form in forms_in(secret, text)]
