// vantorpy.toolcells: the tool worksheet functions behind the vt_ formulas.
#include <pybind11/pybind11.h>


#include "toolcells.hpp"
#include "vcore/lazy.hpp"

namespace py = pybind11;
using namespace vcore;

PYBIND11_MODULE(toolcells, m) {
    // 1. standard modules
    import_into(m, "sys");
    import_into(m, "os");
    import_into(m, "re");

    // 2. the module's folder; its parent holds the package folder
    set_script_dir(m);

    // 3. libraries
    import_into(m, "tempfile");
    import_into(m, "hashlib");
    import_into(m, "json");
    import_into(m, "asyncio");
    import_into(m, "datetime", "dt");
    import_into(m, "uuid");
    import_into(m, "keyboard");
    import_into(m, "subprocess");
    import_name_into(m, "PIL", "Image");
    import_name_into(m, "io", "BytesIO");
    lazy_import_into(m, "requests");  // the web libraries: at the first download or page read
    import_into(m, "xloil", "xlo");
    import_name_into(m, "vantorpy.utils", "ANIMATION");
    import_name_into(m, "amzqr", "amzqr");
    import_into(m, "smtplib");
    import_into(m, "ssl");
    import_name_into(m, "email.mime.multipart", "MIMEMultipart");
    import_name_into(m, "email.mime.text", "MIMEText");
    import_name_into(m, "email.mime.application", "MIMEApplication");
    lazy_name_into(m, "openai", "OpenAI");  // the model client, imported at the first call
    import_name_into(m, "lxml", "etree");
    lazy_import_into(m, "pychrome");
    import_name_into(m, "Crypto.PublicKey", "RSA");
    import_name_into(m, "Crypto.Cipher", "AES");
    import_name_into(m, "Crypto.Cipher", "PKCS1_OAEP");
    import_name_into(m, "Crypto.Random", "get_random_bytes");
    import_into(m, "win32com.client");
    import_into(m, "pythoncom");
    lazy_import_into(m, "aiohttp");

    // 4. the tool functions, in table order
    // ---- registered tool functions (each group adds its call here) ----
    toolcells::register_pictures(m);
    toolcells::register_video(m);
    toolcells::register_download(m);
    toolcells::register_mail(m);
    toolcells::register_llm(m);
    toolcells::register_scrape(m);
    toolcells::register_crypto(m);
    toolcells::register_notice(m);
    toolcells::register_convert(m);
    toolcells::register_speech(m);
    toolcells::register_cards(m);
}
