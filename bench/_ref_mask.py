"""Plain-Python transcription of the earlier mask over a service's words, the reference of
bench_mask.py: each secret as one pattern of the runtime's `re` (each character as itself or
percent-encoded, a JSON text's backslashes before "\\", "\"" and "/", white space between two
characters, a short secret only where nothing that glues stands beside it), then every run of
eight base64 characters or more decoded and masked whole when it holds a secret."""
import base64
import re

ANYWHERE = 16
ANY_CASE_WORD = 6
BETWEEN = r"(?:\s|\\[nrt])*(?:(?<=\s)(?:[245]\d\d[ -])?[245]\.\d{1,3}\.\d{1,3}[ \t]+)?"
RUN = re.compile(r"(?<![A-Za-z0-9+/_-])[A-Za-z0-9+/_-]{8,}={0,2}")


def _hex(b):
    return "%" + "".join(f"[{d}{d.lower()}]" if d.isalpha() else d for d in f"{b:02X}")


def pattern(secret):
    own_case = len(secret) < ANY_CASE_WORD and secret.isascii() and secret.isalpha()
    parts = ["(?-i:"] if own_case else []
    word = re.compile(r"[A-Za-z0-9_]")
    if len(secret) < ANYWHERE and word.match(secret[0]):
        parts.append(r"(?<![A-Za-z0-9_])")
    for i, c in enumerate(secret):
        if i:
            parts.append(BETWEEN)
        encoded = "".join(_hex(b) for b in c.encode("utf-8", "surrogatepass"))
        alt = r"\\+" if c == "\\" else (r"\\*" + re.escape(c) if c in '"/' else re.escape(c))
        alt += "|" + encoded
        if c == "+":
            alt += "|%20| "
        if c == " ":
            alt += r"|\+"
        parts.append(f"(?:{alt})")
    if len(secret) < ANYWHERE and word.match(secret[-1]):
        parts.append(r"(?![A-Za-z0-9_])")
    if own_case:
        parts.append(")")
    return "".join(parts)


def mask(text, secrets):
    secrets = sorted((s for s in secrets if isinstance(s, str) and len(s) >= 4), key=len, reverse=True)
    if not secrets or not text:
        return text
    patterns = [re.compile(pattern(s), re.I) for s in secrets]
    for p in patterns:
        text = p.sub("***", text)

    def run(m):
        found = m.group(0)
        plain = found.rstrip("=")
        if len(plain) % 4 == 1:
            return found
        padded = (plain + "=" * ((4 - len(plain) % 4) % 4)).replace("-", "+").replace("_", "/")
        try:
            decoded = base64.b64decode(padded).decode("utf-8", "replace")
        except ValueError:
            return found
        return "***" if any(p.search(decoded) for p in patterns) else found
    return RUN.sub(run, text)
