"""The mask that a reason quoting a service's words puts over the settings' secrets: the
secret is found in every form a service may repeat it in (broken over lines, percent-
encoded whole or in part, in upper case, with a JSON text's backslashes, inside base64,
also wrapped as mail wraps it, percent-encoded or glued to a prefix), and a short secret
only where it stands as a word of its own, judged on the text as its escapes read, so that
the service's own words stay readable. Escapes inside the secret are read: HTML references,
a JSON text's escapes of any character, percent-encoding twice."""
import base64
import json
import string
from urllib.parse import quote

import pytest

from vantorpy._convert import _masked_words as masked

LONG = "sk-good-SECRET-1234567890abcdef"
ODD = 'sk-SECRET+/1234"56\\78%90'     # a key holding "+", "/", a quote, a backslash and "%"
DOTTED = "sk_live.AbC+dEf/GhI-jKlM"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def _wrapped(text, width):
    return [text[i:i + width] for i in range(0, len(text), width)]


# (secret, what the service said, what is shown)
CASES = [
    (LONG, f"Invalid API key:\n{LONG[:15]}\n{LONG[15:]}", "Invalid API key:\n***"),
    (LONG, f"Invalid API key: {LONG[:15]} {LONG[15:]}", "Invalid API key: ***"),
    (LONG, "Invalid API key:\\n" + LONG[:15] + "\\n" + LONG[15:], "Invalid API key:\\n***"),  # JSON's "\n"
    (LONG, f"key {LONG.upper()} refused", "key *** refused"),
    (LONG, f"key={quote(LONG, safe='')}&x=1", "key=***&x=1"),
    (LONG, f"Authorization: Basic {b64('user:' + LONG)}", "Authorization: Basic ***"),
    (LONG, f"Authorization: Basic {b64('user:' + LONG)[:-4]}", None),   # cut: no secret in it
    (LONG, f"tokenX{LONG}Y", "tokenX***Y"),                               # a long key, glued to words
    (ODD, f"key {quote(ODD, safe='')} refused", "key *** refused"),
    (ODD, "key " + quote(ODD, safe="").replace("%2B", "+") + " refused", "key *** refused"),  # half decoded
    (ODD, "key " + quote(ODD, safe="/") + " refused", "key *** refused"),
    (ODD, "body: " + json.dumps({"api_key": ODD}), 'body: {"api_key": "***"}'),
    (ODD, "body: " + json.dumps(json.dumps({"api_key": ODD})), 'body: "{\\"api_key\\": \\"***\\"}"'),
    ("TOP+SECRET/Q6", "GET /f?token=TOP%2BSECRET/Q6 refused", "GET /f?token=*** refused"),
    ("TOP+SECRET/Q6", "GET /f?token=TOP+SECRET%2FQ6 refused", "GET /f?token=*** refused"),
    ("pa55SECRETmail", "535-5.7.8 Authentication failed for me with password pa55SE\n5.7.8 CRETmail",
     "535-5.7.8 Authentication failed for me with password ***"),
    ("pa55SECRETmail", "535 5.7.8 password PA55SECRETMAIL refused", "535 5.7.8 password *** refused"),
    ("pa55SECRETmail", f"auth {b64(chr(0) + 'me' + chr(0) + 'pa55SECRETmail')} refused", "auth *** refused"),
    # a short secret: only where it stands as a word of its own
    ("test", "Please retest your settings; the latest key list: test", "Please retest your settings; the latest "
                                                                          "key list: ***"),
    ("null", "expected a number between 0 and 2, got nullable.", None),
    ("none", "(status: nonexistent, none)", "(status: nonexistent, ***)"),
    ("mail", "on the web mail_box or email first: mail", "on the web mail_box or email first: ***"),
    ("abc", "abc", None),                            # too short to mask at all
    # another case: a short secret that may be an ordinary word (under 6 ASCII letters) is
    # masked only as written; one with a digit or a sign, or of 6 letters or more, in any
    # case, still only where it stands as a word of its own
    ("test", "Test TEST", None),
    ("null", '{"error": {"code": NULL, "message": "Null value"}}', None),
    ("mail", "MAIL FROM refused: mail", "MAIL FROM refused: ***"),
    ("abcde", "ABCDE abcde Abcde", "ABCDE *** Abcde"),
    ("pw12", "535 5.7.8 PASSWORD PW12 REJECTED", "535 5.7.8 PASSWORD *** REJECTED"),
    ("ab-cd", "key AB-CD refused", "key *** refused"),
    ("pässe", "key PÄSSE refused", "key *** refused"),
    ("hunter", "Login HUNTER failed; Hunter", "Login *** failed; ***"),
    ("hunter", "HUNTERS and HUNTER_1 and xhunter", None),
    ("secret7", "invalid password: SECRET7", "invalid password: ***"),
    # whether a short secret stands as itself is judged on the text as its escapes read
    ("Ab12Cd34", "sign in: /login?next=%2Ff.bin%3Fkind%3Dx%26token%3DAb12Cd34", "sign in: /login?next=%2Ff.bin%3Fkind"
                                                                               "%3Dx%26token%3D***"),
    ("pw12abcd", "535 5.7.8 login=user%20pw12abcd", "535 5.7.8 login=user%20***"),
    ("ab12", "535 5.7.8 login=user%20ab12", "535 5.7.8 login=user%20***"),
    ("sk-ab_12", "Authorization:%20Bearer%20sk-ab_12", "Authorization:%20Bearer%20***"),
    ("sk-ab_12", 'refused: {"detail": "bad key:\\nsk-ab_12\\t(\\u0026key%2520sk-ab_12)"}',
     'refused: {"detail": "bad key:\\n***\\t(\\u0026key%2520***)"}'),
    ("Ab12Cd34", "ids %41Ab12Cd34 Ab12Cd34%5F \\u0041Ab12Cd34 %2541Ab12Cd34 xAb12Cd34", None),  # escapes of letters glue
    ("中文密钥", '{"key": "\\u4e2d\\u6587\\u5BC6\\u94a5"}', '{"key": "***"}'),        # a JSON text in ASCII
    # base64 as mail and MIME wrap it, after an escape, percent-encoded, glued to a prefix
    ("pw12abcd", "AUTH PLAIN " + "\r\n".join(_wrapped(b64("\0sender@test.example\0pw12abcd"), 20)) + "\r\nrefused",
     "AUTH PLAIN ***\r\nrefused"),
    ("pw12abcd", "535-5.7.8 AUTH " + "\n5.7.8 ".join(_wrapped(b64("\0sender@test.example\0pw12abcd"), 20)) +
     "\n5.7.8 refused", "535-5.7.8 AUTH ***\n5.7.8 refused"),
    ("pw12abcd", "copy of the request:\n" + "\n".join(_wrapped(b64("GET /f HTTP/1.1\r\nHost: h\r\n" * 3 +
                                                                    "Authorization: user:pw12abcd\r\n"), 76)) + "\n--end",
     "copy of the request:\n***\n--end"),
    ("pw12abcd", '{"log": "' + "\\n".join(_wrapped(b64("user:pw12abcd" + "." * 40), 20)) + '"}', '{"log": "***"}'),
    ("pw12abcd", "Authorization=Basic%20" + quote(b64("user:pw12abcd>>?"), safe="") + "&x=1",
     "Authorization=Basic%20***&x=1"),
    ("pw12abcd", "auth=token_" + b64("user:pw12abcd") + " refused", "auth=token_*** refused"),
    ("pw12abcd", "GET /echo/" + b64("user:pw12abcd") + " refused", "GET /echo/*** refused"),
    ("pw12abcd", "user " + b64("me:pw12abcd").replace("+", "-").replace("/", "_") + " refused", "user *** refused"),
    # escapes inside the secret: HTML references (escaped again too), a JSON text's escapes
    # of ASCII characters, percent-encoding twice (an address of an address), a short
    # secret's base64 alone
    (DOTTED, "Invalid API key: sk_live.AbC&#43;dEf&#x2F;GhI-jKlM.", "Invalid API key: ***."),
    (DOTTED, "<p>key=sk_live.AbC&amp;#43;dEf&amp;#X2f;GhI&#45;jKlM</p>", "<p>key=***</p>"),
    (DOTTED, '{"key": "sk\\u005flive\\u002eAbC+dEf\\/GhI-jKlM"}', '{"key": "***"}'),
    (DOTTED, "sign in: /login?next=%2Fv1%3Fkey%3Dsk_live.AbC%252BdEf%252FGhI-jKlM",
     "sign in: /login?next=%2Fv1%3Fkey%3D***"),
    (DOTTED, "moved: url=/v1%3Fkey%3Dsk_live.AbC%25252BdEf%252FGhI-jKlM&x=1", "moved: url=/v1%3Fkey%3D***&x=1"),
    ("a1b2", "token YTFiMg== refused", "token *** refused"),
    ("a1b2", "token=YTFiMg%3D%3D&x=1", "token=***&x=1"),
    ("a1b2", "key &#97;1b2 and &#x61;&#x31;b2", "key *** and ***"),
    ("中文密钥", "key=&#20013;&#25991;&#x5bc6;&#38053;", "key=***"),
    # judged on the text as its references read: a reference of a letter or "_" glues
    ("Ab12Cd34", "ids &#95;Ab12Cd34 &#x41;Ab12Cd34 Ab12Cd34&#48; id&#61;Ab12Cd34", "ids &#95;Ab12Cd34 &#x41;Ab12Cd34 "
                                                                                   "Ab12Cd34&#48; id&#61;***"),
    # six base64 characters that hold no secret stay
    ("a1b2", "token YTFiMw== and abcdef", None),
]


@pytest.mark.parametrize("secret, said, shown", CASES)
def test_a_secret_is_masked_in_any_form_and_only_there(secret, said, shown):
    assert masked(said, [secret]) == (said if shown is None else shown)


@pytest.mark.parametrize("secrets", [[], [None, 5], ["", "  "], ("sk-good-SECRET-1234567890abcdef",)])
def test_secrets_of_any_kind_leave_other_words(secrets):
    said = "Invalid request: model m not found \\ % 100% +1"
    assert masked(said, secrets) == said


# Long runs of the characters that escapes are made of ("\", "%", "&", blanks), around a
# secret, and secrets made of those characters: a secret that stands there in any form is
# masked; a near miss beside the same runs is left as it is.
RUN = 64_000
SPREAD = ((string.ascii_letters + string.digits) * 2)[:80]
RUNS = [
    ("sk-abcdefgh12345678", "\\" * RUN, None),
    ("sk-abcdefgh12345678", "\\" * RUN + "sk-abcdefgh12345678" + "%" * RUN, "\\" * RUN + "***" + "%" * RUN),
    ("sk-abcdefgh12345678", "&" * RUN + "sk\\u002dabcdefgh12345678" + " " * RUN, "&" * RUN + "***" + " " * RUN),
    ("sk-abcdefgh12345678", "%" * RUN + "sk%252Dabcdefgh12345678&amp;", "%" * RUN + "***&amp;"),
    ("sk-abcdefgh12345678", "\\" * RUN + "sk-abcdefgh12345679", None),
    ("sk-abcdefgh12345678", " " * RUN + "sk-abcdefgh1234567", None),
    # a key that begins with "\": any run of backslashes stands for it
    ("\\abc1234", "\\" * RUN + "abc1234 x", "*** x"),
    ("\\abc1234", "\\" * RUN + "ABC1234", "***"),
    ("\\abc1234", "\\" * RUN + "abc1235", None),
    ("\\abc1234", "\\" * RUN + "-abc1234", None),
    # keys made of escape characters: each "\" of the key takes at least one of the text's
    ("\\\\\\\\", "a\\\\\\\\b", "a***b"),
    ("\\\\\\\\", "a\\\\\\b", None),
    ("%& \\%& \\", "a %& \\%& \\ b", "a *** b"),
    ("%& \\%& \\", "a %25%26 \\\\%& \\ b", "a *** b"),  # its signs percent-encoded, its "\" doubled
    ("%& \\%& \\", "a %& \\%&  b", None),
    ("%%%%", "%25%%%", "***"),
    ("%%%%", "%%%" + "x" + "%%%", None),
    ("&&&&", "&amp;&&&", "***"),
    ("&&&&", "&&&" + " x " + "&&&", None),
    # a secret broken over lines, blanks between its characters: masked
    (SPREAD, "key: " + (" " * 64).join(SPREAD) + " end", "key: *** end"),
    (SPREAD, "key: " + (" " * 64).join(SPREAD[:40]) + " end", None),  # half of it: no secret
]


@pytest.mark.parametrize("secret, said, shown", RUNS, ids=lambda v: repr(v)[:24] if isinstance(v, str) else None)
def test_runs_of_escape_characters_around_a_secret_and_in_it(secret, said, shown):
    assert masked(said, [secret]) == (said if shown is None else shown)


def test_where_the_search_gives_up_the_part_it_checked_is_masked():
    """Every character of a long key with 64 blanks after it and the last one wrong: too many
    ways to try at that place. Nothing of what was checked is shown."""
    said = "key: " + (" " * 64).join(SPREAD[:-1] + "#") + " end"
    shown = masked(said, [SPREAD])
    assert shown.startswith("key: ***") and shown.endswith("# end")
    assert not any(c.isalnum() for c in shown[len("key: ***"):-len("# end")])
