"""Key pair from a pass phrase, hybrid encryption and the encrypted-text JSON."""
import hashlib
import json
import re

import pytest

import vantorpy.toolcells as t

# The public key that the empty pass phrase would give (recorded with the pinned library):
# anyone can compute it, so the empty pass phrase is refused.
EMPTY_PHRASE_KEY = """-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAzJqeKZ/TgWBMaTlcYkkd
xyYJ4aej02JnfzV2BsM6zF0zSm/LK28bhyAOLwZgnJGfRW6joUheyXdMEeMhqTUe
5wgc5/GuEZeIFjG+uiHK2m+avLJC03lkKnXRBVbK1A2CM1qmcynwib94/a/dMhiA
RUydVp4wm4ZvtHh0ML9+IW/SsVX1SMwEWMJ+xNXVfeqRZqmRbtAB+uVCZ99GUJdQ
xBm7MNg5WsohaDjc0n2n0UcA9QjmbHRmDz7ZEnsZ58cnOeQQM2l5d70rLgtV0CbP
8uxxGQrg0E3/GOmIWtXyNIk25rO2QiFfpmK1oXp10UZIX4h0fJBV0ZbYCZiXnrsy
pQIDAQAB
-----END PUBLIC KEY-----"""
# Pass phrase -> SHA-256 of the public key text, recorded with the pinned library (the
# same under every pycryptodome 4.x release tested).
KEY_DIGESTS = {
    "密码": "08614bb9f82d1c4db1b479572e5cd3af95ec3599ead9b68a6df4c4d547e474b1",
    " 密码 ": "7aa1bff39d024a1bd9aa716fec64057d15b1e23c835319f4377b805cc506f085",
    "correct horse battery staple": "cea7d3e23f84f8237be0d2f2e702c2891d453b5efaded16fde2bd53b7f0ca867",
}
PHRASE = "密码"


@pytest.fixture(scope="module")
def pubkey():
    return t.gen_pubkey(PHRASE)


def h(b):
    return hashlib.sha256(b).digest()


def test_byte_source_is_a_hash_chain():
    seed = b"s" * 32
    r = t.DeterministicRandom(seed)
    assert (r.seed, r.read(0), r.read(-3), r.seed) == (seed, b"", b"", seed)
    assert r.read(32) == h(seed) and r.seed == h(seed)
    r = t.DeterministicRandom(seed)
    first = r.read(33)
    assert first == h(seed) + h(h(seed))[:1]
    # the rest of the second link is dropped: the next byte is the third link's first
    assert r.read(1) == h(h(h(seed)))[:1]
    assert t.DeterministicRandom.__doc__ == "确定性随机数生成器（用于生成固定密钥）"


def test_recorded_key_vectors():
    for phrase, digest in KEY_DIGESTS.items():
        assert hashlib.sha256(t.gen_pubkey(phrase).encode()).hexdigest() == digest, phrase
    pub, full = t._get_keypair(PHRASE)
    assert (full.n.bit_length(), full.e, pub.n) == (2048, 65537, full.n) and full.has_private()
    assert t._get_keypair.__doc__ == "通过私钥字符串生成固定RSA密钥对"


@pytest.mark.parametrize("text", ["hello, world", "你好，世界", "😀 emoji 🚀", "", "字" * 5354, "字" * 5353 + "aaa"],
                         ids=["ascii", "chinese", "emoji", "empty", "fills-a-cell", "fills-a-cell-mixed"])
def test_round_trip_and_exact_format(pubkey, text):
    enc = t.encrypt(pubkey, text)
    n = len(text.encode("utf-8"))
    assert len(enc) == 643 + 2 * n
    obj = json.loads(enc)
    assert list(obj) == ["rsa_encrypted_key", "nonce", "ciphertext", "tag"]
    assert json.dumps(obj) == enc  # the runtime's writer at its defaults
    widths = [512, 32, 2 * n, 32]
    for value, width in zip(obj.values(), widths):
        assert re.fullmatch("[0-9a-f]*", value) and len(value) == width
    assert t.decrypt(PHRASE, enc) == text


def test_fresh_session_key_and_padded_key_text(pubkey):
    a, b = t.encrypt(pubkey, "同一段文字"), t.encrypt(f"\n\n  {pubkey}  \n", "同一段文字")
    assert a != b and json.loads(a)["nonce"] != json.loads(b)["nonce"]
    assert t.decrypt(PHRASE, a) == t.decrypt(PHRASE, b) == "同一段文字"
    # upper-case hex and surrounding blanks are read too
    upper = json.dumps({k: v.upper() for k, v in json.loads(a).items()})
    assert t.decrypt(PHRASE, f"  {upper}\n") == "同一段文字"


def test_empty_pass_phrase_is_refused():
    # a text encrypted to the key everyone can compute stays closed, and no one gets that key
    enc = t.encrypt(EMPTY_PHRASE_KEY, "机密内容")
    assert t.decrypt("", enc) == ("解密失败:参数 private_key_str 为空：空的私钥谁都能算出同一把密钥，"
                                  "请填写只有你知道的私钥")
    for fn, name in ((t.gen_pubkey, "user_privkey"), (t._get_keypair, "privkey_str")):
        with pytest.raises(ValueError, match=f"^参数 {name} 为空："):
            fn("")


@pytest.mark.parametrize("phrase", [" ", "   ", "\u3000", " \u3000\t\n", "\u200b", "\ufeff\u2060",
                                    " \u200b\u3000\u200d", "\u00ad\u202e\U000e0041"],
                         ids=["space", "spaces", "U+3000", "mixed", "zero-width space", "BOM and word joiner",
                              "zero-width among blanks", "other format characters"])
def test_a_pass_phrase_of_blanks_is_refused_as_the_empty_one(phrase):
    """Blanks and characters that show nothing (zero-width and other format characters)
    look empty in their cell and are as easy to guess: anyone can derive their key pair,
    so they are refused with the empty phrase's reason, in every function."""
    from Crypto.PublicKey import RSA
    derived = RSA.generate(2048, randfunc=t.DeterministicRandom(h(phrase.encode())).read)
    enc = t.encrypt(derived.publickey().export_key().decode(), "机密内容")
    assert t.decrypt(phrase, enc) == ("解密失败:参数 private_key_str 为空：空的私钥谁都能算出同一把密钥，"
                                      "请填写只有你知道的私钥")
    for fn, name in ((t.gen_pubkey, "user_privkey"), (t._get_keypair, "privkey_str")):
        with pytest.raises(ValueError, match=f"^参数 {name} 为空：空的私钥谁都能算出同一把密钥"):
            fn(phrase)
    # a phrase with blanks around a character is a phrase like any other
    assert t.decrypt(phrase + "口令", t.encrypt(t.gen_pubkey(phrase + "口令"), "x")) == "x"


def _flip(enc, member):
    obj = json.loads(enc)
    v = obj[member]
    obj[member] = ("1" if v[0] == "0" else "0") + v[1:]
    return json.dumps(obj)


def test_failures_are_returned_not_raised(pubkey):
    enc = t.encrypt(pubkey, "秘密")
    cases = [
        (PHRASE + " ", enc),                       # wrong pass phrase
        (PHRASE, _flip(enc, "ciphertext")),
        (PHRASE, _flip(enc, "tag")),
        (PHRASE, _flip(enc, "nonce")),
        (PHRASE, "not json"),
        (PHRASE, json.dumps({"nonce": "00"})),
        (PHRASE, enc.replace('"tag": "', '"tag": "zz')),
        (PHRASE, None),
        (None, enc),
    ]
    for phrase, data in cases:
        out = t.decrypt(phrase, data)
        assert isinstance(out, str) and out.startswith("解密失败:"), (phrase, data, out)
    # decrypting the failure JSON of encrypt says what it is
    bad = t.encrypt("no key", "x")
    assert t.decrypt(PHRASE, bad) == ("解密失败:这段文字是加密失败时的说明（加密失败：RSA key format is not supported），"
                                      "不是密文：请先让 vt_Encrypt 加密成功")


NOT_ENCRYPTED = ("解密失败:这段文字不是 vt_Encrypt 生成的密文（读不出其中的密钥、随机数、密文和校验值）：请选 vt_Encrypt "
                 "结果所在的单元格，并确认密文完整、没有被改动")
WRONG_KEY = ("解密失败:私钥不对，或密文被改动过：请填写加密所用公钥对应的私钥（生成公钥时 vt_GenPubKey 用的那个），"
             "并确认密文没有被改动")
ALTERED = "解密失败:密文校验不通过，密文被改动过：请选 vt_Encrypt 生成的原样密文"
CUT = "解密失败:密文中的密钥部分长度不对，密文被截断或改动过：请选 vt_Encrypt 生成的完整密文"


def _member(enc, member, value):
    obj = json.loads(enc)
    obj[member] = value(obj[member])
    return json.dumps(obj)


@pytest.mark.parametrize("phrase, data, reason", [
    (PHRASE + " ", lambda e: e, WRONG_KEY),                                     # "Incorrect decryption."
    (PHRASE, lambda e: _flip(e, "rsa_encrypted_key"), WRONG_KEY),
    (PHRASE, lambda e: _member(e, "rsa_encrypted_key", lambda v: v[:-2]), CUT),  # "Ciphertext with incorrect length."
    (PHRASE, lambda e: _flip(e, "ciphertext"), ALTERED),                         # "MAC check failed"
    (PHRASE, lambda e: _flip(e, "tag"), ALTERED),
    (PHRASE, lambda e: _flip(e, "nonce"), ALTERED),
    (PHRASE, lambda e: "", NOT_ENCRYPTED),                                       # "Expecting value: line 1 column 1 (char 0)"
    (PHRASE, lambda e: "not json", NOT_ENCRYPTED),
    (PHRASE, lambda e: e[:100], NOT_ENCRYPTED),                                 # cut off in the middle
    (PHRASE, lambda e: json.dumps({"nonce": "00"}), NOT_ENCRYPTED),
    (PHRASE, lambda e: e.replace('"tag": "', '"tag": "zz'), NOT_ENCRYPTED),
    (PHRASE, lambda e: "[1, 2]", NOT_ENCRYPTED),
    (PHRASE, lambda e: None, NOT_ENCRYPTED),
], ids=["wrong key", "key part changed", "key part cut", "text changed", "tag changed", "nonce changed", "empty",
        "no json", "cut short", "members missing", "no hex", "a list", "no text"])
def test_a_failed_decryption_says_its_cause_in_chinese(pubkey, phrase, data, reason):
    assert t.decrypt(phrase, data(t.encrypt(pubkey, "秘密"))) == reason


def test_encrypt_failure_json(pubkey):
    bad = t.encrypt("not a key", "x")
    assert bad.startswith('{"msg": "\\u52a0\\u5bc6\\u5931\\u8d25\\uff1a')  # 加密失败： escaped
    assert json.loads(bad) == {"msg": "加密失败：RSA key format is not supported"}
    for key, text in [(None, "x"), (pubkey, None), (pubkey, 5)]:
        assert json.loads(t.encrypt(key, text))["msg"].startswith("加密失败：")


def test_argument_and_result_types():
    with pytest.raises(TypeError, match=r"Argument 'user_privkey' has incorrect type \(expected str, got NoneType\)"):
        t.gen_pubkey(None)
    import inspect
    assert str(inspect.signature(t.encrypt)) == "(public_key, plaintext) -> 'str'"


NO_UTF8 = "个字符 U+{:04X} 是孤立的代理字符，不能编码为 UTF-8：请删除或改正这个字符"


@pytest.mark.parametrize("call, reason", [
    (lambda: t.gen_pubkey("\ud800"), "参数 user_privkey 的第 1 " + NO_UTF8.format(0xD800)),
    (lambda: t._get_keypair("密码\udc80"), "参数 privkey_str 的第 3 " + NO_UTF8.format(0xDC80)),
])
def test_pass_phrase_without_utf8_is_refused_by_name(call, reason):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == reason  # not the encoder's UnicodeEncodeError


def test_texts_without_utf8_are_answered_as_failures(pubkey):
    assert t.decrypt("\ud800", t.encrypt(pubkey, "x")) == "解密失败:参数 private_key_str 的第 1 " + NO_UTF8.format(0xD800)
    assert json.loads(t.encrypt(pubkey, "a\udfff"))["msg"] == "加密失败：参数 plaintext 的第 2 " + NO_UTF8.format(0xDFFF)


@pytest.mark.parametrize("n", [2**63 - 1, 2**64, 2**40, 2**24 + 1])
def test_byte_source_refuses_a_huge_read(n):
    r = t.DeterministicRandom(b"x")
    with pytest.raises(ValueError) as info:
        r.read(n)
    assert str(info.value) == f"DeterministicRandom.read 的参数 n 为 {n}，一次最多读取 16777216 字节：请分几次读取"
    assert r.seed == b"x"  # nothing was drawn


def test_byte_source_reads_up_to_its_bound():
    r = t.DeterministicRandom(b"x")
    got = r.read(2**24)
    assert len(got) == 2**24 and got[:32] == h(b"x")


@pytest.mark.parametrize("text", ["字" * 5354 + "a", "a" * 16063, "😀" * 4016, "字" * 32767])
def test_a_text_whose_cipher_would_not_fit_a_cell_is_refused(pubkey, text):
    n = len(text.encode("utf-8"))
    with pytest.raises(ValueError) as e:
        t.encrypt(pubkey, text)
    assert str(e.value).startswith(f"要加密的文字有 {n} 字节（UTF-8），密文会有 {643 + 2 * n} 个字符，一个单元格最多放 32767 个字符")
    assert "一次最多加密 16062 字节" in str(e.value)
