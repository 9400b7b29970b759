#!/usr/bin/env python3
"""Stop the runner again and again at random moments of its run (the add-in loading
most of all) and count how each run ended: a run stopped by a signal must end with its
one line and status 128 + the signal's number (or, once the copy is in place, the line
that says it is saved), never with a traceback, a line more, an abort or another status.

    .venv/bin/python scripts/stress-stop.py [--python build/host-venv/bin/python]
        [--tries 300] [--jobs 2] [--signals HUP,INT,TERM,QUIT] [--window 0.3-1.2] [--services | --video]

Without --window the signal comes anywhere from 0.2 s after the start to the end of a run
that is not stopped (timed first; with --services, 1 to 4 s after the start). Each run evaluates a book of one =vUpper("a"), as a
user starts it (PATH=/usr/bin:/bin). With --services the book also downloads from a
loopback server that sends half of the file and waits, and sends mails to a loopback
mail server that takes the connection and never answers (tests/peers): a stopped run
must leave no partial download beside its target and end within a few seconds rather
than wait for the mail's time-out. With --video the book is two sheets of every kind of
cell side by side (a model's question, a download of a slow file, mails to the silent mail
server, one of them of the model's answer, a video download of an address that never
answers, a spill and a formula that reads it, a mail on the second sheet that reads the
spill), run with --timeout 8, and the signal comes within 0.3 s of the mail server's first
connection: the moment the video cell is starting. With --video, a request that reaches the file
server after the signal is a wrong end too. Exit status 1 when any run ended wrongly.
"""
import argparse
import collections
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP", signal.SIGQUIT: "SIGQUIT"}


def stopped_line(signum):
    return (f"vantorhost：运行被中断（{NAMES[signum]}），没有保存副本：要得到结果，"
            "请重新运行并等它计算完（可用 --timeout 限制每个异步公式的秒数）")


SERVICES = {}  # with --services: "env" (the runs' own variables) and "formulas" (the book's more cells);
# with --video: "env", "sheets" (the whole book), "options" and "mail" (the peer whose first connection times the signal)
SLOW_STOP = 8.0  # seconds from the signal to the end of the run beyond which a stop waited on something


def make_book(folder):
    more = [f.replace("{folder}", folder) for f in SERVICES.get("formulas", [])]
    os.makedirs(os.path.join(folder, "dl"), exist_ok=True)
    if "sheets" in SERVICES:
        import json
        sheets = json.dumps({name: {cell: f.replace("{folder}", folder) if isinstance(f, str) else f
                                    for cell, f in cells.items()}
                             for name, cells in SERVICES["sheets"].items()}, ensure_ascii=False)
        subprocess.run([os.path.join(ROOT, ".venv", "bin", "python"), "-c",
                        "import json, openpyxl, sys; wb = openpyxl.Workbook(); wb.remove(wb.active)\n"
                        "for name, cells in json.loads(sys.argv[2]).items():\n    ws = wb.create_sheet(name)\n"
                        "    for cell, f in cells.items():\n        ws[cell] = f\n"
                        "wb.save(sys.argv[1])", os.path.join(folder, "in.xlsx"), sheets], check=True)
        return
    subprocess.run([os.path.join(ROOT, ".venv", "bin", "python"), "-c",
                    "import openpyxl, sys; wb = openpyxl.Workbook(); wb.active['A1'] = '=vUpper(\"a\")'\n"
                    "for n, f in enumerate(sys.argv[2:], 2):\n    wb.active[f'A{n}'] = f\n"
                    "wb.save(sys.argv[1])", os.path.join(folder, "in.xlsx"), *more], check=True)


def start_services(top):
    """The loopback peers of --services, and the settings that point the mails at them."""
    import json
    sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
    from file_server import FileServer
    from smtp_server import UnhelpfulSMTP
    files, mail = FileServer(top).start(), UnhelpfulSMTP("silent").start()
    appdata = os.path.join(top, "appdata")
    os.makedirs(os.path.join(appdata, "xlOil"))
    with open(os.path.join(appdata, "xlOil", "config.json"), "w", encoding="utf-8") as f:
        json.dump({"mail": {"MAIL_SENDER": "me@test.example", "MAIL_PASSWORD": "p", "MAIL_SMTP_SERVER": "127.0.0.1"}}, f)
    SERVICES["env"] = {"APPDATA": appdata, "VANTOR_SMTP_PORT": str(mail.port)}
    SERVICES["formulas"] = [f'=vt_Download("{files.url("/held/400000")}", "{{folder}}/dl/got{n}.bin")' for n in range(8)]
    SERVICES["formulas"] += ['=vt_Mail("主题", "正文", "to@test.example", )'] * 8
    return files, mail


def start_video_services(top):
    """The loopback peers of --video and the book of the issue's stop: every kind of cell
    running side by side when the video cell starts."""
    import json
    sys.path[:0] = [os.path.join(ROOT, "tests", "peers"), os.path.join(ROOT, "tests")]
    from file_server import FileServer
    from hostrun import installed_program
    from llm_server import LLMServer, Pause
    from smtp_server import UnhelpfulSMTP
    import logging
    logging.getLogger("aiohttp.server").setLevel(logging.CRITICAL)  # (a run stopped hangs up on the model's answer)
    files, mail, llm = FileServer(top).start(), UnhelpfulSMTP("silent").start(), LLMServer().start()
    llm.otherwise = [Pause(3), "你好"]
    appdata = os.path.join(top, "appdata")
    os.makedirs(os.path.join(appdata, "xlOil"))
    with open(os.path.join(appdata, "xlOil", "config.json"), "w", encoding="utf-8") as f:
        json.dump({"mail": {"MAIL_SENDER": "me@test.example", "MAIL_PASSWORD": "p", "MAIL_SMTP_SERVER": "127.0.0.1"},
                   "llm": {"LLM_URL": llm.base_url, "LLM_KEY": "k", "LLM_MODEL_NAME": "m"}}, f)
    tools = os.path.join(top, "tools")  # the downloader on the search path, as a user has it
    os.makedirs(tools)
    os.symlink(installed_program("yt-dlp", "yt-dlp"), os.path.join(tools, "yt-dlp"))
    SERVICES["env"] = {"APPDATA": appdata, "VANTOR_SMTP_PORT": str(mail.port), "PATH": f"{tools}:/usr/bin:/bin"}
    SERVICES["options"] = ["--timeout", "8"]
    SERVICES["mail"] = mail
    SERVICES["files"] = files
    SERVICES["sheets"] = {
        "工具": {"A1": '=vUpper("a")', "A2": '=vt_LLM("你好")',
               "A3": f'=vt_Download("{files.url("/slow/400000?20")}", "{{folder}}/dl/got.bin")',
               "A4": '=vt_Mail("即时","正文","to@test.example")', "A5": '=vt_Mail("等待",A2,"to@test.example")',
               "A6": f'=vt_Video("{files.url("/hang")}", "video", "")',
               "B1": 3, "B2": 1, "B3": 2, "B4": 4, "C1": "=vSort(B1:B4,1,TRUE)", "D1": "=vUpper(C2)"},
        "第二": {"A1": '=vt_Mail("二页",工具!C3,"to@test.example")'}}
    return files, mail, llm


def _signal_at_mail(proc, after):
    """Wait until the mail server has taken a connection of this run (or the run ended),
    then `after` seconds more; False when the run ended first."""
    mail = SERVICES["mail"]
    seen = mail.connections
    deadline = time.monotonic() + 120
    while mail.connections == seen and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    if proc.poll() is not None:
        return False
    time.sleep(after)
    return proc.poll() is None


def run_once(python, folder, signum, after):
    """(verdict, status, stderr): the run stopped by `signum` `after` seconds after its start
    (None: not stopped)."""
    out = os.path.join(folder, "o", "out.xlsx")
    proc = subprocess.Popen([python, "-m", "vantorhost", "in.xlsx", "--out", out, *SERVICES.get("options", [])],
                            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **dict({"PATH": "/usr/bin:/bin"}, **SERVICES.get("env", {}))))
    signalled = None
    if "mail" in SERVICES:  # (runs one at a time: the mail server's connections time the signal)
        if _signal_at_mail(proc, after):
            proc.send_signal(signum)
            signalled = time.monotonic()
    elif after is not None:
        try:
            proc.wait(after)
        except subprocess.TimeoutExpired:
            proc.send_signal(signum)
            signalled = time.monotonic()
    try:
        stdout, stderr = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        return "hung", proc.returncode, stderr
    took = time.monotonic() - signalled if signalled is not None else 0.0
    files = SERVICES.get("files") if "mail" in SERVICES else None  # (--video: one run at a time)
    late = [path for at, path in list(files.arrivals) if at > signalled] if files and signalled is not None else []
    lines = stderr.strip().splitlines()
    status = proc.returncode
    saved = os.path.exists(out)
    partial = [name for name in os.listdir(os.path.join(folder, "dl")) if name.endswith(".part")]
    for name in partial:
        os.remove(os.path.join(folder, "dl", name))
    if partial:
        return "WRONG: a partial download left", status, stderr
    if late:
        return f"WRONG: a request sent after the signal ({late[0]})", status, stderr
    if took > SLOW_STOP:
        return f"WRONG: the stop took {took:.1f} s", status, stderr
    if os.path.isdir(os.path.join(folder, "o")):
        import shutil
        shutil.rmtree(os.path.join(folder, "o"))
    if status == 0 and not lines and saved and stdout.strip().splitlines()[-1].endswith(out):
        return "finished", status, stderr
    if status == 128 + signum:
        if lines == [stopped_line(signum)] and not saved:
            return "stopped", status, stderr
        if lines == [f"vantorhost：运行在保存副本之后被中断，副本已保存到 {out}"] and saved:
            return "stopped after saving", status, stderr
    return "WRONG", status, stderr


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--python", default=os.path.join(ROOT, "build", "host-venv", "bin", "python"))
    p.add_argument("--tries", type=int, default=300)
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--signals", default="HUP,INT,TERM,QUIT")
    p.add_argument("--window", help="FROM-TO, in seconds after the start")
    p.add_argument("--services", action="store_true", help="downloads and mails to loopback peers that hold them")
    p.add_argument("--video", action="store_true",
                   help="every kind of cell side by side, a signal as the video cell starts (one run at a time)")
    args = p.parse_args()
    if args.video:
        args.jobs = 1
    signals = [getattr(signal, "SIG" + s.strip().upper()) for s in args.signals.split(",")]
    with tempfile.TemporaryDirectory(prefix="stress-stop-") as top:
        peers = start_video_services(top) if args.video else start_services(top) if args.services else ()
        folders = []
        for n in range(args.jobs):
            folder = os.path.join(top, str(n))
            os.mkdir(folder)
            make_book(folder)
            folders.append(folder)
        if args.window or args.services or args.video:  # (a run with the held services is never done by itself)
            lo, hi = (float(x) for x in (args.window or ("0-0.3" if args.video else "1.0-4.0")).split("-"))
        else:
            start = time.monotonic()
            verdict, status, stderr = run_once(args.python, folders[0], signal.SIGINT, None)
            if verdict != "finished":
                sys.exit(f"a run that is not stopped did not finish (status {status}):\n{stderr}")
            lo, hi = 0.2, time.monotonic() - start
        print(f"{args.tries} runs, a signal of {', '.join(NAMES[s] for s in signals)} "
              f"{lo:.2f}–{hi:.2f} s after the start, {args.jobs} at a time", flush=True)
        tally = collections.Counter()
        wrong = []
        lock = threading.Lock()
        todo = iter(range(args.tries))

        def work(folder):
            for n in todo:
                signum = signals[n % len(signals)]
                after = random.uniform(lo, hi)
                verdict, status, stderr = run_once(args.python, folder, signum, after)
                with lock:
                    tally[f"{verdict} (status {status})" if verdict.startswith("WRONG") else verdict] += 1
                    if verdict.startswith("WRONG") or verdict == "hung":
                        wrong.append((NAMES[signum], round(after, 3), status, stderr))

        threads = [threading.Thread(target=work, args=(f,)) for f in folders]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for peer in peers:
            peer.stop()
    for verdict, n in sorted(tally.items()):
        print(f"{verdict}: {n}")
    for name, after, status, stderr in wrong[:5]:
        print(f"--- {name} after {after} s: status {status}\n{stderr.rstrip()}")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
