"""Run a command with the local language-model and mail test servers behind the
settings, so that the demo workbook's language-model and mail rows work offline:

    python tests/peers/demo_peers.py -- python -m vantorhost examples/demo.xlsx --out /tmp/demo.out.xlsx

Starts both servers on 127.0.0.1, writes a settings file (config.json) that points
at them into a fresh APPDATA folder, tells the mail function to trust the test
certificate authority and where the server listens (VANTOR_SMTP_CAFILE,
VANTOR_SMTP_PORT), runs the command with that environment, then prints the mails
the server received, stops both servers and removes the folder. Exits with the command's status.
"""
from __future__ import annotations

import email.header
import json
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from llm_server import LLMServer  # noqa: E402
from smtp_server import SMTPServer  # noqa: E402

DEMO_KEY = "sk-demo"
DEMO_SENDER = "demo@vantor.test"
DEMO_PASSWORD = "demo-code"


def settings(llm_url):
    return {
        "llm": {"LLM_URL": llm_url, "LLM_KEY": DEMO_KEY, "LLM_MODEL_NAME": "demo"},
        "mail": {"MAIL_SENDER": DEMO_SENDER, "MAIL_PASSWORD": DEMO_PASSWORD, "MAIL_SMTP_SERVER": "127.0.0.1"},
        # a place of the user's own, named by the demo's map rows
        "geo": [{"name": "演示仓库", "longitude": "121.6", "latitude": "31.2"}],
    }


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        print(__doc__)
        return 2
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    appdata = tempfile.mkdtemp(prefix="vantor-demo-")
    llm = LLMServer(key=DEMO_KEY).start()
    smtp = SMTPServer(user=DEMO_SENDER, password=DEMO_PASSWORD, folder=appdata).start()
    try:
        os.makedirs(os.path.join(appdata, "xlOil"), exist_ok=True)
        with open(os.path.join(appdata, "xlOil", "config.json"), "w", encoding="utf-8") as f:
            json.dump(settings(llm.base_url), f, ensure_ascii=False, indent=4)
        env = dict(os.environ, APPDATA=appdata, VANTOR_SMTP_PORT=str(smtp.port), VANTOR_SMTP_CAFILE=smtp.ca_file)
        print(f"demo peers: language model {llm.base_url}, mail 127.0.0.1:{smtp.port}, settings in {appdata}",
              flush=True)
        status = subprocess.call(argv, env=env)
        for mail_from, rcpt, msg in smtp.messages:
            subject = str(email.header.make_header(email.header.decode_header(msg["Subject"] or "")))
            print(f"demo peers: mail from {mail_from} to {', '.join(rcpt)}: {subject}")
        print(f"demo peers: {len(llm.requests)} language-model requests, {len(smtp.messages)} mails received")
        return status
    finally:
        llm.stop()
        smtp.stop()
        shutil.rmtree(appdata, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
