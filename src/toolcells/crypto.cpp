// Key pair from a pass phrase and hybrid encryption (RSA-OAEP for a fresh AES-256
// session key, AES-GCM for the text).
//
// The key pair is derived on every call: SHA-256 of the pass phrase seeds a hash
// chain that is the only random source of the library's RSA generator, so the same
// pass phrase gives the same key pair on every machine that runs the same library
// version (the pin in pyproject.toml keeps it; tests hold recorded vectors).
#include <string>

#include "toolcells.hpp"
#include "vcore/classes.hpp"

namespace toolcells {
namespace {

using namespace vcore;
using namespace pybind11::literals;

const char* const kModule = "vantorpy.toolcells";

py::object sha256_digest(py::handle data) {
    return import("hashlib").attr("sha256")(data).attr("digest")();
}

// The most bytes one read() hands out: key generation reads a few hundred at a time, and
// a larger request is a mistake that would otherwise reserve its whole size at once.
constexpr Py_ssize_t kMaxRead = Py_ssize_t{1} << 24;

// read(n): the next links of the chain, H(seed), H(H(seed)) ..., cut to n bytes; the
// rest of the last link is dropped, so the next call starts with a fresh link.
py::object random_read(Args& a) {
    py::object self = a.self;
    py::object n_obj = py::reinterpret_steal<py::object>(PyNumber_Index(a[1].ptr()));
    if (!n_obj) throw py::error_already_set();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(n_obj.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (!overflow && n <= 0)) return py::bytes("");
    if (overflow > 0 || n > kMaxRead)
        raise_reason(PyExc_ValueError, "DeterministicRandom.read 的参数 n 为 {}，一次最多读取 {} 字节：请分几次读取",
                     {n_obj, py::int_(kMaxRead)});
    std::string out;
    out.reserve(static_cast<size_t>(n) + 32);
    while (static_cast<long long>(out.size()) < n) {
        py::object link = sha256_digest(self.attr("seed"));
        self.attr("seed") = link;
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(link.ptr(), &data, &len) < 0) throw py::error_already_set();
        out.append(data, static_cast<size_t>(len));
    }
    out.resize(static_cast<size_t>(n));
    return py::bytes(out);
}

py::object random_init(Args& a) {
    a.self.attr("seed") = a[1];
    return py::none();
}

py::object make_random_class() {
    ClassSpec cs;
    cs.name = "DeterministicRandom";
    cs.doc = "确定性随机数生成器（用于生成固定密钥）";
    cs.members = {
        {"__init__", method(method_spec("DeterministicRandom", "__init__", {arg("seed")}), random_init, kModule)},
        {"read", method(method_spec("DeterministicRandom", "read", {arg("n")}), random_read, kModule)},
    };
    return make_class(cs, kModule);
}

// (public key, full key) of a pass phrase, exactly as passed (no trimming).
py::tuple keypair(py::handle random_class, py::handle privkey_str, const char* param) {
    // the pass phrase exactly as given: a text that has no UTF-8 (a lone surrogate) is refused by name
    py::object phrase = PyUnicode_Check(privkey_str.ptr())
                            ? py::object(utf8_bytes(privkey_str, param))
                            : py::object(py::reinterpret_borrow<py::object>(privkey_str).attr("encode")("utf-8"));
    // An empty pass phrase gives one key pair that anyone can compute: what is
    // encrypted to it would be readable by all. A phrase of blanks only (spaces, the
    // full-width U+3000, tabs) is as easy to guess, and looks empty in its cell.
    if ((PyBytes_Check(phrase.ptr()) && PyBytes_GET_SIZE(phrase.ptr()) == 0) || blank_text(privkey_str))
        raise_reason(PyExc_ValueError, "{} 为空：空的私钥谁都能算出同一把密钥，请填写只有你知道的私钥",
                     {py::str(param)});
    py::object seed = sha256_digest(phrase);
    py::object source = py::reinterpret_borrow<py::object>(random_class)(seed);
    py::object key = import_from("Crypto.PublicKey", "RSA").attr("generate")(2048, "randfunc"_a = source.attr("read"));
    return py::make_tuple(key.attr("publickey")(), key);
}

// The message of a caught error, as str() of the exception gives it.
py::str message_of(py::error_already_set& e) { return text_of(e.value()); }

py::object json_text(py::dict obj) { return import("json").attr("dumps")(obj); }

// The most characters a worksheet cell holds, and the characters of an encrypted text
// besides the cipher of the text (two per byte of its UTF-8): the longest text whose
// encrypted text still fits in one cell has (32767 - 643) / 2 bytes.
constexpr long long kCellChars = 32767;
constexpr long long kEnvelopeChars = 643;
constexpr long long kMostPlainBytes = (kCellChars - kEnvelopeChars) / 2;

// An encrypted text longer than a cell holds would be cut where it is written, and no cut
// text can be decrypted again: such a text is refused (raised, not said as a failure
// text, so the cell shows no value at all) before anything is encrypted. A text that has
// no UTF-8 is left to the encryption's own reason.
void check_fits_a_cell(py::handle plaintext) {
    if (!PyUnicode_Check(plaintext.ptr())) return;
    Py_ssize_t size = 0;
    if (!PyUnicode_AsUTF8AndSize(plaintext.ptr(), &size)) {
        PyErr_Clear();
        return;
    }
    const long long bytes = static_cast<long long>(size);
    if (bytes <= kMostPlainBytes) return;
    raise_reason(PyExc_ValueError,
                 "要加密的文字有 {} 字节（UTF-8），密文会有 {} 个字符，一个单元格最多放 {} 个字符，放不下的密文会被截断、"
                 "再也解不开：一次最多加密 {} 字节（约 {} 个汉字）的文字，请把文字分成几段，分别加密",
                 {py::int_(bytes), py::int_(kEnvelopeChars + 2 * bytes), py::int_(kCellChars),
                  py::int_(kMostPlainBytes), py::int_(kMostPlainBytes / 3)});
}

py::object encrypt_text(py::handle public_key, py::handle plaintext) {
    py::object key = import_from("Crypto.PublicKey", "RSA")
                         .attr("import_key")(py::reinterpret_borrow<py::object>(public_key).attr("strip")());
    py::object session_key = import_from("Crypto.Random", "get_random_bytes")(32);
    py::object rsa_cipher = import_from("Crypto.Cipher", "PKCS1_OAEP").attr("new")(key);
    py::object enc_session_key = rsa_cipher.attr("encrypt")(session_key);
    py::object AES = import_from("Crypto.Cipher", "AES");
    py::object aes = AES.attr("new")(session_key, AES.attr("MODE_GCM"));
    py::object data = PyUnicode_Check(plaintext.ptr())
                          ? py::object(utf8_bytes(plaintext, "参数 plaintext"))
                          : py::object(py::reinterpret_borrow<py::object>(plaintext).attr("encode")("utf-8"));
    py::tuple ct_tag = aes.attr("encrypt_and_digest")(data);
    py::dict out;
    out["rsa_encrypted_key"] = enc_session_key.attr("hex")();
    out["nonce"] = aes.attr("nonce").attr("hex")();
    out["ciphertext"] = ct_tag[0].attr("hex")();
    out["tag"] = ct_tag[1].attr("hex")();
    return json_text(out);
}

// The reasons of a failed decryption, each said after "解密失败:".
const char* const kNotEncrypted =
    "这段文字不是 vt_Encrypt 生成的密文（读不出其中的密钥、随机数、密文和校验值）：请选 vt_Encrypt 结果所在的单元格，"
    "并确认密文完整、没有被改动";
const char* const kCutShort =
    "密文中的密钥部分长度不对，密文被截断或改动过：请选 vt_Encrypt 生成的完整密文";
const char* const kWrongKey =
    "私钥不对，或密文被改动过：请填写加密所用公钥对应的私钥（生成公钥时 vt_GenPubKey 用的那个），并确认密文没有被改动";
const char* const kAltered = "密文校验不通过，密文被改动过：请选 vt_Encrypt 生成的原样密文";

// Runs `step`; an ordinary failure in it is raised again as ValueError(reason).
template <typename F>
py::object or_reason(F&& step, py::handle reason) {
    try {
        return step();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_from_text(e, PyExc_ValueError, reason);
    }
}

py::object decrypt_text(py::handle random_class, py::handle private_key_str, py::handle encrypted_data) {
    // 1. the four members of vt_Encrypt's text, as bytes
    py::object data = or_reason([&] {
        return import("json").attr("loads")(py::reinterpret_borrow<py::object>(encrypted_data).attr("strip")());
    }, py::str(kNotEncrypted));
    // the failure text of vt_Encrypt ({"msg": "加密失败：…"}) is no secret: said as what it is
    if (PyDict_Check(data.ptr()) && !PyDict_Contains(data.ptr(), py::str("rsa_encrypted_key").ptr())) {
        py::object msg = py::reinterpret_borrow<py::dict>(data).attr("get")("msg");
        if (PyUnicode_Check(msg.ptr()))
            raise_reason(PyExc_ValueError, "这段文字是加密失败时的说明（{}），不是密文：请先让 vt_Encrypt 加密成功", {msg});
    }
    py::object parts = or_reason([&] {
        py::object fromhex = vcore::import("builtins").attr("bytes").attr("fromhex");
        return py::object(py::make_tuple(fromhex(data[py::str("rsa_encrypted_key")]), fromhex(data[py::str("nonce")]),
                                         fromhex(data[py::str("ciphertext")]), fromhex(data[py::str("tag")])));
    }, py::str(kNotEncrypted));
    py::object enc_session_key = parts[py::int_(0)], nonce = parts[py::int_(1)];
    py::object ciphertext = parts[py::int_(2)], tag = parts[py::int_(3)];

    // 2. the key pair of the pass phrase (its own reasons: empty, blank, no UTF-8)
    py::object key = keypair(random_class, private_key_str, "参数 private_key_str")[1];

    // 3. the session key: a key part of the wrong size was cut or changed; one that does
    //    not open was made for another key, or changed
    long long want = key.attr("size_in_bytes")().cast<long long>();
    if (static_cast<long long>(PyBytes_GET_SIZE(enc_session_key.ptr())) != want)
        raise(PyExc_ValueError, kCutShort);
    py::object session_key = or_reason([&] {
        return import_from("Crypto.Cipher", "PKCS1_OAEP").attr("new")(key).attr("decrypt")(enc_session_key);
    }, py::str(kWrongKey));

    // 4. the text, whose tag proves it unchanged
    return or_reason([&] {
        py::object AES = import_from("Crypto.Cipher", "AES");
        py::object aes = AES.attr("new")(session_key, AES.attr("MODE_GCM"), "nonce"_a = nonce);
        py::object plain = aes.attr("decrypt_and_verify")(ciphertext, tag);
        return py::object(plain.attr("decode")("utf-8"));
    }, py::str(kAltered));
}

FuncSpec str_result(const char* name, std::vector<Param> params, const char* doc) {
    FuncSpec s = function_spec(name, std::move(params), doc);
    s.return_annotation = "str";
    s.return_check = Check::Str;
    return s;
}

}  // namespace

void register_crypto(py::module_& m) {
    py::object random_class = make_random_class();
    m.attr("DeterministicRandom") = random_class;

    def(m, function_spec("_get_keypair", {arg("privkey_str")}, "通过私钥字符串生成固定RSA密钥对"),
        [random_class](Args& a) -> py::object { return keypair(random_class, a[0], "参数 privkey_str"); });

    def(m, str_result("gen_pubkey", {typed("user_privkey", Check::Str)}, nullptr),
        [random_class](Args& a) -> py::object {
            py::object pub = keypair(random_class, a[0], "参数 user_privkey")[0];
            return pub.attr("export_key")().attr("decode")("utf-8");
        });

    // Bad input never raises (but for a text too long for a cell): the verdict is the returned text.
    def(m, str_result("encrypt", {arg("public_key"), arg("plaintext")}, nullptr), [](Args& a) -> py::object {
        check_fits_a_cell(a[1]);
        try {
            return encrypt_text(a[0], a[1]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::dict out;
            out["msg"] = py::str("加密失败：") + message_of(e);
            return json_text(out);
        }
    });

    def(m, str_result("decrypt", {arg("private_key_str"), arg("encrypted_data")}, nullptr),
        [random_class](Args& a) -> py::object {
            try {
                return decrypt_text(random_class, a[0], a[1]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return py::str("解密失败:") + message_of(e);
            }
        });
}

}  // namespace toolcells
