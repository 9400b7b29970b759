"""vq_MinuteK evaluated by the host runner against a local quote service."""
import os
import time

import openpyxl
import pytest
from hostrun import problems, run_host
from quote_server import QuoteService


def test_minute_quote_runs_in_the_host(tmp_path):
    service = QuoteService(["sh000001"]).start()  # a new price every 50 ms
    try:
        wb = openpyxl.Workbook()
        ws = wb.active
        ws["A1"] = '=vq_MinuteK("sh000001")'
        ws["A2"] = '=vq_MinuteK("sh000001&evil=1")'
        env = dict(os.environ, VANTOR_QUOTE_URI=service.server.uri)
        proc, out = run_host(wb, tmp_path, "--timeout", "2", env=env)
        got = openpyxl.load_workbook(out).active
        assert isinstance(got["A1"].value, (int, float)) and got["A1"].value > 3000, proc.stdout[-2000:]
        assert "参数 symbol 的股票代码 'sh000001&evil=1' 无效" in proc.stdout + proc.stderr
        paths = [p for p, _ in service.server.connections]
        assert paths and set(paths) == {"/wskt?list=sh000001"}
        deadline = time.monotonic() + 10            # the cell's subscription ended: the connection closes
        while service.server.open and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not service.server.open
    finally:
        service.stop()


def test_an_unreachable_service_is_said_under_the_cell(tmp_path):
    """The client's log lines under the cell: the address it tries, and why it failed in
    Chinese, naming the server and the setting to check."""
    from ports import closed_port
    port = closed_port()
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vq_MinuteK("sh000001")'
    env = dict(os.environ, VANTOR_QUOTE_URI=f"ws://127.0.0.1:{port}/wskt?list=")
    proc, out = run_host(wb, tmp_path, "--timeout", "2", env=env)
    said = proc.stdout + proc.stderr
    assert f"Sheet!A1 日志：Connecting to ws://127.0.0.1:{port}/wskt?list=sh000001" in said, said
    assert (f"Sheet!A1: vq_MinuteK：Connection failed: 无法连接到行情服务器 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）："
            "请检查网络，以及环境变量 VANTOR_QUOTE_URI 给出的行情服务地址") in proc.stderr, said
    assert "Errno" not in said
    # never quoted: a failure at the end of the run, whose reason is what the connection said last
    assert problems(proc)["A1"].startswith("vq_MinuteK 运行 2 秒后被 --timeout 停止，仍在等待，没有得到结果（单元格保留 "
                                           f"'等待行情…'）：Connection failed: 无法连接到行情服务器 127.0.0.1:{port}"), said
    assert openpyxl.load_workbook(out).active["A1"].value == "等待行情…"


@pytest.mark.parametrize("given, said", [
    # the address a user writes, without a path: the service's path and query are added
    ("ws://127.0.0.1:{port}", None),
    # an address the parser refuses: said in Chinese, never in the parser's words
    ("ws://127.0.0.1:{port}x", "Connection failed: 行情服务地址 'ws://127.0.0.1:{port}x/wskt?list=sh000001' 的端口 "
                               "'{port}x' 不是 0 到 65535 之间的整数：请改正环境变量 VANTOR_QUOTE_URI"),
])
def test_the_quote_address_a_user_writes(tmp_path, given, said):
    """VANTOR_QUOTE_URI as a user writes it, through the host runner started with the
    environment's Python by its path (its bin folder not on the search path)."""
    service = QuoteService(["sh000001"]).start()  # a new price every 50 ms
    try:
        port = service.server.port
        wb = openpyxl.Workbook()
        wb.active["A1"] = '=vq_MinuteK("sh000001")'
        env = dict(os.environ, PATH="/usr/bin:/bin", VANTOR_QUOTE_URI=given.format(port=port))
        proc, out = run_host(wb, tmp_path, "--timeout", "2", env=env)
        shown = proc.stdout + proc.stderr
        value = openpyxl.load_workbook(out).active["A1"].value
        address = given.format(port=port) + "/wskt?list=sh000001"
        assert f"Sheet!A1 日志：Connecting to {address}\n" in shown, shown
        if said is None:
            assert isinstance(value, (int, float)) and value > 3000, shown
            assert {p for p, _ in service.server.connections} == {"/wskt?list=sh000001"}
            assert "Connection failed" not in shown
        else:
            assert f"Sheet!A1: vq_MinuteK：{said.format(port=port)}\n" in proc.stderr, shown
            assert "Port" not in shown and "cast" not in shown and not service.server.connections
    finally:
        service.stop()
