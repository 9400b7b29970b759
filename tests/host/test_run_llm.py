"""Language-model formulas through the installed runner, as a user starts it (the
environment's Python named by its path, PATH=/usr/bin:/bin), against a loopback
chat-completion service that answers as real ones do: it cuts an answer off, stalls half
way or before the answer began, sends a line that is no JSON, refuses with 429 (a
used-up quota, a rate limit, one that asks for a wait by Retry-After) or 400 in its own
English words, repeats the key it got, answers 200 with a plain text, or a proxy in front
of it answers with an HTML page (one that shows the request's headers, too). Each cell's reason
is the add-in's own, naming the cause (never "cannot connect" to a service that
answered, never the formula's arguments); an answer that broke off keeps what arrived;
a column answer whose pieces do not fit the inputs or the count asked is reported; a
text longer than a cell holds is cut and the comment says so."""
import email.utils
import json
import os
import subprocess
import sys
import time

import openpyxl
import pytest

from hostrun import ROOT, host_command, host_env, problems, run_host

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from llm_server import (DROP, END, NO_OPENING, QUOTA_USED_UP, RATE_LIMITED, LLMServer, Page, Pause, Raw,  # noqa: E402
                        Reply)

# the reasons here send the user to the settings window, as on a desktop
pytestmark = pytest.mark.usefixtures("desktop")

KEY = "sk-test"
SETTINGS = "设置窗口（墨澄应用配置）的“大语言模型”页"
COMPUTED, FAILED, ERROR = "已计算", "运行失败", "错误值"
KEPT = "；单元格保留出错前已得到的部分结果"
CUT_OFF = "大模型服务 {host} 在回答途中断开了连接（回答还没有发完）：请重试"
RATE_WORDS = RATE_LIMITED.message


def _busy(status=429, times=None, then=None, **headers):
    """A refusal of a busy service that asks for a wait (headers: Retry-After ...)."""
    return Reply(status, RATE_WORDS if status == 429 else "Service temporarily unavailable", code="rate_limit_exceeded",
                 type="requests", headers={k.replace("_", "-"): v for k, v in headers.items()}, times=times, then=then)


def _in(seconds):
    """An HTTP date `seconds` from the time the service answers."""
    return lambda: email.utils.formatdate(time.time() + seconds, usegmt=True)


# a rate limit in OpenAI's words, which also point to the billing page, asking for a wait
# of a second: asked again after it, and answered (also with its words past 300 characters)
RATE_BILLING = ("Rate limit reached for requests. Please try again in 1s. You can increase your rate limit by adding a "
                "payment method to your account at https://platform.openai.com/account/billing.")
RATE_BILLING_LONG = ("Rate limit reached for gpt-4o-mini in organization org-" + "x" * 120 + " on requests per min (RPM): "
                     "Limit 3, Used 3, Requested 1. Please try again in 1s. You can increase your rate limit by adding a "
                     "payment method to your account at https://platform.openai.com/account/billing.")


def _rate_then(words, then):
    return Reply(429, words, code="rate_limit_exceeded", type="requests", headers={"Retry-After": "1"}, times=1,
                 then=then)


# a proxy's page for a service behind it that is down, and a web server's own pages
BAD_GATEWAY = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1>"
               "</center>\r\n<hr><center>nginx/1.24.0</center>\r\n</body>\r\n</html>\r\n")
NOT_FOUND = ("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>404 Not Found</title><style>"
             "body{font-family:sans-serif}</style><script>window.x = '<b>';</script></head><body><h1>Not Found</h1>"
             "<p>The requested URL was not found on this server.</p><!-- hidden --><script>track()</script></body></html>")
SHOWS_HEADERS = ("<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1><pre>POST /v1/chat/"
                 "completions HTTP/1.1\r\nAuthorization: {authorization}\r\n</pre></body></html>")
WEB_APP = ("<!doctype html><html><head><title>Chat UI</title><script src=\"/app.js\"></script></head><body>"
           "<noscript>You need to enable JavaScript to run this app.</noscript><div id=\"root\">请先登录</div></body></html>")

def _event(content, finish=None, **delta):
    """One event of the stream as the service writes it, in ASCII JSON (a lone half of a
    UTF-16 pair as its escape, as a service that cuts its text by UTF-16 units sends it)."""
    choice = {"index": 0, "delta": {"content": content, **delta} if content is not None else delta,
              "finish_reason": finish}
    return Raw(b"data: " + json.dumps({"choices": [choice]}).encode() + b"\n\n")


JSON = "application/json"
DONE = Raw(b"data: [DONE]\n\n")
QUOTA_CN = ("vt_LLM：大模型服务 {host} 说这个账户的额度已用完（服务的原话：{words}）：请到服务商处充值或升级套餐，或在"
            "{settings}换用还有额度的“大模型密钥”")

# the answer to a prompt holding the tag
ANSWERS = {
    "[cut1]": ["一", DROP],
    "[cut3]": ["一", "二", "三", DROP, "四"],
    "[cutall]": ["一", "二", "三", "四", DROP],       # every piece sent, the end never
    "[cut0]": [DROP],                                 # only the opening chunk that names the role
    "[head]": [NO_OPENING, DROP],                     # the answer's head only
    "[stall]": ["一", "二", Pause(30), "三"],
    "[json]": ["一", Raw(b"data: {oops\n\n"), "二"],
    "[quota]": QUOTA_USED_UP,
    "[rate]": RATE_LIMITED,
    "[temp]": Reply(400, "Invalid temperature"),
    "[long]": ["字" * 85_000],
    "[emoji]": ["😀" * 20_000],                       # two characters each, as the spreadsheet counts
    "[emoji18k]": ["😀" * 18_000],
    "[xemoji]": ["x" * 32_766 + "😀"],                # one character too many: the emoji's two are cut off
    "[ex48]": ["###".join(f"答{i}" for i in range(48))],
    "[ex3]": ["甲###乙###", "丙"],
    "[ex3end]": ["甲###乙###丙###"],                 # a separator after the last piece
    "[excut]": ["甲###乙", DROP],
    "[exlong]": ["短###" + "字" * 40_000],
    "[exemoji]": ["短###" + "😀" * 20_000],
    "[gen48]": ["###".join(f"条目{i}" for i in range(48))],
    "[gen3]": ["甲###乙###丙###丁"],                 # more than asked: the first three
    "[wait100]": _busy(retry_after="100"),            # a wait longer than a cell waits
    "[waitdate]": _busy(retry_after=_in(600)),        # the wait as an HTTP date
    "[waitms]": _busy(retry_after_ms="100000"),
    "[busy503]": _busy(503, retry_after="100"),
    "[wait1]": _busy(retry_after="1", times=1, then=["好"]),  # a short wait: asked again, answered
    "[502]": Page(502, BAD_GATEWAY),
    "[404page]": Page(404, NOT_FOUND),
    "[webapp]": Page(200, WEB_APP),                  # the address of a site, not of the service's API
    "[rolestall]": [Pause(30)],                       # the opening chunk, then nothing
    # one JSON body in place of the stream: a gateway's error with status 200, a whole answer
    "[error200]": Page(200, json.dumps({"error": {"message": "当前分组上游负载已饱和，请稍后再试"}}), "application/json"),
    "[whole]": Page(200, json.dumps({"choices": [{"index": 0, "message": {"role": "assistant", "content": "整段"}}]}),
                    "application/json"),
    "[ratebill]": _rate_then(RATE_BILLING, ["好"]),
    "[ratebill300]": _rate_then(RATE_BILLING_LONG, ["好"]),
    "[plain200]": Page(200, "Service temporarily unavailable", "text/plain"),
    "[disabled]": Reply(401, "API key {key} has been disabled."),   # the key it got, repeated
    "[headers]": Page(502, SHOWS_HEADERS),
    # a 429 whose words say the quota is used up, with neither code nor type, and a short
    # or a long wait: said by its words at once, never asked again;
    # words of a rate limit without a code: waited for, asked again and answered
    "[quotawait]": Reply(429, "You exceeded your current quota, please check your plan and billing details.", code=None,
                         type=None, headers={"Retry-After": "1"}),
    "[quota100]": Reply(429, "You exceeded your current quota, please check your plan and billing details.", code=None,
                        type=None, headers={"Retry-After": "100"}),
    "[ratewords]": Reply(429, "Too many requests, please slow down.", code=None, type=None,
                         headers={"Retry-After": "1"}, times=1, then=["好"]),
    # a stream that carries no answer: only its opening and finish, only its end, a text
    "[nothing]": [],
    "[onlydone]": Page(200, "data: [DONE]\n\n", "text/event-stream"),
    "[textstream]": Page(200, "Service temporarily unavailable", "text/event-stream"),
    # a whole answer in JSON named a text
    "[wholeplain]": Page(200, json.dumps({"choices": [{"index": 0, "message": {"role": "assistant",
                                                                                 "content": "整段文字"}}]}),
                         "text/plain"),
    # a whole answer in JSON named a stream; an error event of the stream, in JSON
    "[wholestream]": Page(200, json.dumps({"object": "chat.completion", "choices": [
        {"index": 0, "message": {"role": "assistant", "content": "整段流"}, "finish_reason": "stop"}]}),
        "text/event-stream"),
    "[errorevent]": [Raw(b'event: error\ndata: {"error": {"message": "upstream overloaded"}}\n\n')],
    # the model's reasoning and then the stream's end, without an answer
    "[reasononly]": [{"reasoning_content": "先想一想。"}, {"reasoning_content": "想好了。"}],
    "[thinkonly]": ["<think>先想一想。", "</think>\n"],
    "[reasoncut]": [{"reasoning_content": "先想一想。"}, DROP],
    # refusals with an empty body and no type, as services and gateways send them; a body
    # of another shape with words
    **{f"[e{status}]": Page(status, "", None) for status in (401, 404, 429, 500, 502, 503)},
    "[e422]": Page(422, json.dumps({"detail": [{"loc": ["body", "messages", 0, "content"], "msg": "field required",
                                                "type": "value_error.missing"}]}), "application/json"),
    # an emoji's two UTF-16 halves in two events; a half whose other never comes
    "[halves]": [_event("前\ud83d"), _event("\ude00后")],
    "[lonehalf]": [_event("前\ud83d")],
    "[reasonhalves]": [_event(None, reasoning_content="想\ud83d"), _event(None, reasoning_content="\ude00"), "答"],
    # an answer the service cut: its length limit, its filter
    "[length]": ["这是一段被截断的回", _event("", "length"), DONE, END],
    "[filtered]": ["这是", _event(None, "content_filter"), DONE, END],
    "[filteredall]": [_event("", "content_filter"), DONE, END],                 # the whole answer filtered
    "[noresource]": ["这是", _event("", "insufficient_system_resource"), DONE, END],  # stopped for resources
    # a block of thinking never closed, then the stream's end
    "[thinkopen]": ["<think>想一想", "还在想"],
    # the reasoning in the field some services name "reasoning"
    "[reasoning]": [{"reasoning": "先想一想。"}, "答案"],
    # refusals in JSON of other shapes: the service's words quoted
    "[e110]": Page(401, json.dumps({"error_code": 110, "error_msg": "Access token invalid or no longer valid"}), JSON),
    "[baseresp]": Page(200, json.dumps({"base_resp": {"status_code": 1008, "status_msg": "insufficient balance"}}),
                       JSON),
    "[msg200]": Page(200, json.dumps({"error_code": 18, "error_msg": "Open api qps request limit reached"}), JSON),
    "[msg403]": Page(403, json.dumps({"error_code": 6, "error_msg": "No permission to access data"}), JSON),
    "[msg500]": Page(500, json.dumps({"error_code": 1, "error_msg": "Unknown error"}), JSON),
    "[Message]": Page(400, json.dumps({"RequestId": "r-1", "Message": "The request parameter is invalid."}), JSON),
    # a quota used up in Chinese words: never asked again, whatever the wait
    "[cnquota]": Reply(429, "您的配额已用尽", code=None, type=None, headers={"Retry-After": "1"}),
    "[cnpack]": Reply(429, "资源包已耗尽", code=None, type=None, headers={"Retry-After": "1"}),
    "[cnpack100]": Reply(429, "资源包已耗尽", code=None, type=None, headers={"Retry-After": "100"}),
    "[cnfree]": Reply(403, "免费额度已用完", code=None, type=None),
    "[cnright]": Reply(403, "该模型不在您的额度范围内", code=None, type=None),   # no quota used up: a permission
    "[quotaevent]": [Raw(b'data: {"error": {"message": "You exceeded your current quota.", '
                         b'"type": "insufficient_quota"}}\n\n')],
    # something used up that asks for a later try: a rate limit, asked again; a rate limit's
    # type in an event outweighs words of a quota
    "[cnpool]": Reply(429, "上游连接池耗尽，请稍后重试", code=None, type=None, headers={"Retry-After": "1"}),
    "[cnpack2]": Reply(429, "您的资源包已用尽，请充值", code=None, type=None, headers={"Retry-After": "1"}),
    "[rateevent]": [Raw('data: {"error": {"message": "请求配额超限，请稍后重试", "type": "rate_limit_error"}}\n\n'
                        .encode())],
    "[msgevent]": [Raw(b'data: {"error_code": 336003, "error_msg": "the max length of current question is 4800"}\n\n')],
    # a refusal holding a terminal's colour codes and a bell
    "[colour]": Reply(401, "key \x1b[31mrefused\x1b[0m\x07 here", code="invalid_api_key"),
}
REASONED = ("大模型服务 {host} 没有发来回答（它只发来了模型的思考过程，思考之后没有回答）：请重试；一再如此时，请在"
            "{settings}换用别的“模型名”")
NO_WORDS = "，服务没有附上说明）"
# how many requests each answer takes: a wait that does not fit is said at once
REQUESTS = {"[wait100]": 1, "[waitdate]": 1, "[waitms]": 1, "[busy503]": 1, "[wait1]": 2, "[quota]": 1, "[ratebill]": 2,
            "[ratebill300]": 2, "[plain200]": 1, "[quotawait]": 1, "[quota100]": 1, "[ratewords]": 2, "[e401]": 1,
            "[e429]": 3, "[e500]": 3, "[e502]": 3, "[e422]": 1, "[cnquota]": 1, "[cnpack]": 1, "[cnpack100]": 1,
            "[cnfree]": 1, "[msg500]": 3, "[cnpool]": 3, "[cnpack2]": 1}


def _column(*texts, at=None):
    """The column below a cell holds `texts` from its top (or at the rows `at` counts
    from it); an empty text and an empty cell are alike."""
    rows = at or range(len(texts))
    return lambda got, c: [got.cell(got[c].row + i, got[c].column).value or "" for i in rows] == list(texts)


def _text(length, start):
    return lambda got, c: isinstance(got[c].value, str) and len(got[c].value) == length and \
        got[c].value.startswith(start)


# cell -> (formula, the value the copy shows (or a test of the sheet at that cell), how it
# is counted, the start of its reason with the formula's name (None: none), a line its
# comment holds). The column answers' inputs are in column X (INPUTS), the tag in the first.
CELLS = {
    "A1": ('=vt_LLM("你好[cut1]",,"",FALSE,)', "一", FAILED, "vt_LLM：" + CUT_OFF + KEPT, None),
    "A2": ('=vt_LLM("你好[cut3]",,"",FALSE,)', "一二三", FAILED, "vt_LLM：" + CUT_OFF + KEPT, None),
    "A3": ('=vt_LLM("你好[cutall]",,"",FALSE,)', "一二三四", FAILED, "vt_LLM：" + CUT_OFF + KEPT, None),
    "A4": ('=vt_LLM("你好[cut0]",,"",FALSE,)', "#VALUE!", ERROR,
           "vt_LLM：大模型服务 {host} 接受了请求，却在发来回答前断开了连接（回答还没有发完）：请重试", None),
    "A13": ('=vt_LLM("你好[head]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 接受了请求，却在发来回答前断开了连接（回答还没有发完）：请重试", None),
    "A5": ('=vt_LLM_translate("你好[cut3]","en",FALSE,)', "一二三", FAILED, "vt_LLM_translate：" + CUT_OFF + KEPT,
           None),
    "A6": ('=vt_LLM("你好[stall]",,"",FALSE,)', "一二", FAILED,
           "vt_LLM：大模型服务 {host} 回答到一半停了下来，在限定时间内没有再发来内容：请重试，或稍后再试" + KEPT, None),
    "A7": ('=vt_LLM("你好[json]",,"",FALSE,)', "一", FAILED,
           "vt_LLM：大模型服务 {host} 发来的回答中有一行读不懂（不是 JSON：'{{oops'）：这个地址也许不是 OpenAI 兼容的"
           "大模型服务，请在{settings}核对“API地址”，或稍后重试" + KEPT, None),
    "A8": ('=vt_LLM("你好[quota]",,"",FALSE,)', "#VALUE!", ERROR,
           "vt_LLM：大模型服务 {host} 说这个账户的额度已用完（服务的原话：You exceeded your current quota, please check "
           "your plan and billing details.", None),
    "A9": ('=vt_LLM("你好[rate]",,"",FALSE,)', "#VALUE!", ERROR,
           "vt_LLM：大模型服务 {host} 说请求太频繁，暂不受理（服务的原话：Rate limit reached for m", None),
    "A10": ('=vt_LLM("你好[temp]",,"",FALSE,5)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 不接受这次请求的温度（服务的原话：Invalid temperature）：请把公式里的温度改成"
            "这个模型接受的数（通常在 0 到 2 之间）", None),
    "A11": ('=vt_LLM("你好[long]",,"",FALSE,)', _text(32_767, "字字"), COMPUTED, None,
            "结果有 85,000 个字符，超出一个单元格能放的 32,767 个：单元格只保留了前 32,767 个字符"),
    # counted as the cut counts: an emoji is two of the cell's 32,767 characters
    "A12": ('=vt_LLM("你好[emoji]",,"",FALSE,)', _text(16_383, "😀"), COMPUTED, None,
            "结果有 40,000 个字符，超出一个单元格能放的 32,767 个：单元格只保留了前 32,766 个字符"),
    "A14": ('=vt_LLM("你好[wait100]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 说请求太频繁，要过 100 秒才再受理（服务的原话：" + RATE_WORDS + "）：请过 100 秒"
            "再计算，或减少同时向它提问的公式", None),
    "A15": ('=vt_LLM("你好[waitdate]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 说请求太频繁，要过 10 分钟才再受理（服务的原话：Rate limit", None),
    "A16": ('=vt_LLM_translate("你好[waitms]","en",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM_translate：大模型服务 {host} 说请求太频繁，要过 100 秒才再受理", None),
    "A17": ('=vt_LLM("你好[busy503]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 暂时不受理请求（HTTP 503，要过 100 秒再试；服务的原话：Service temporarily "
            "unavailable）：请过 100 秒再计算", None),
    "A18": ('=vt_LLM("你好[wait1]",,"",FALSE,)', "好", COMPUTED, None, None),
    "A19": ('=vt_LLM("你好[502]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 出错了（HTTP 502，服务的原话：502 Bad Gateway nginx/1.24.0）：请稍后再试", None),
    "A20": ('=vt_LLM("你好[404page]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 没有模型 m 或这个地址（服务的原话：Not Found The requested URL was not found on "
            "this server.）：请在{settings}核对“API地址”和“模型名”", None),
    "A21": ('=vt_LLM("你好[webapp]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 发来的是一个网页，不是大模型的回答（网页上写着：请先登录）：这个地址也许不是"
            "大模型服务的 API 地址，请在{settings}核对“API地址”（OpenAI 兼容的服务多以 /v1 结尾）", None),
    "A22": ('=vt_LLM("你好[rolestall]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 接受了请求，但在限定时间内没有发来回答：请重试，或稍后再试", None),
    "A23": ('=vt_LLM("你好[error200]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 没有发来回答，只报告了出错（服务的原话：当前分组上游负载已饱和，请稍后再试）：请稍后"
            "再试，或在{settings}核对“模型名”和“大模型密钥”", None),
    "A24": ('=vt_LLM("你好[whole]",,"",FALSE,)', "整段", COMPUTED, None, None),
    "A25": ('=vt_LLM("你好[emoji18k]",,"",FALSE,)', _text(16_383, "😀"), COMPUTED, None,
            "结果有 36,000 个字符，超出一个单元格能放的 32,767 个：单元格只保留了前 32,766 个字符"),
    "A26": ('=vt_LLM("你好[xemoji]",,"",FALSE,)', _text(32_766, "xx"), COMPUTED, None,
            "结果有 32,768 个字符，超出一个单元格能放的 32,767 个：单元格只保留了前 32,766 个字符"),
    "A27": ('=vt_LLM("你好[ratebill]",,"",FALSE,)', "好", COMPUTED, None, None),
    "A28": ('=vt_LLM("你好[ratebill300]",,"",FALSE,)', "好", COMPUTED, None, None),
    "A29": ('=vt_LLM("你好[plain200]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 没有发来回答，只发来一段文字（服务的原话：Service temporarily unavailable）：请稍后"
            "再试，或在{settings}核对“API地址”", None),
    "A30": ('=vt_LLM("你好[disabled]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 不认这个密钥（服务的原话：API key *** has been disabled.）：请在{settings}核对"
            "“大模型密钥”", None),
    "A31": ('=vt_LLM("你好[headers]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 出错了（HTTP 502，服务的原话：502 Bad Gateway POST /v1/chat/completions HTTP/1.1 "
            "Authorization: Bearer ***）：请稍后再试", None),
    "A32": ('=vt_LLM("你好[quotawait]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 说这个账户的额度已用完（服务的原话：You exceeded your current quota, please check "
            "your plan and billing details.）：请到服务商处充值或升级套餐", None),
    "A33": ('=vt_LLM("你好[ratewords]",,"",FALSE,)', "好", COMPUTED, None, None),
    **{cell: (f'=vt_LLM("你好{tag}",,"",FALSE,)', "#VALUE!", ERROR,
              "vt_LLM：大模型服务 {host} 没有发来回答（它发来的数据流里没有回答的内容）：请重试，或在{settings}核对"
              "“API地址”和“模型名”", None)
       for cell, tag in (("A34", "[nothing]"), ("A35", "[onlydone]"), ("A36", "[textstream]"))},
    "A37": ('=vt_LLM_translate("你好[nothing]","en",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM_translate：大模型服务 {host} 没有发来回答", None),
    "A38": ('=vt_LLM("你好[wholeplain]",,"",FALSE,)', "整段文字", COMPUTED, None, None),
    "A39": ('=vt_LLM("你好[wholestream]",,"",FALSE,)', "整段流", COMPUTED, None, None),
    "A40": ('=vt_LLM("你好[errorevent]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 在回答途中报告出错（服务的原话：upstream overloaded）：请重试，或稍后再试", None),
    "A41": ('=vt_LLM("你好[reasononly]")', "#VALUE!", ERROR, "vt_LLM：" + REASONED, None),
    "A42": ('=vt_LLM_translate("你好[reasononly]","en")', "#VALUE!", ERROR, "vt_LLM_translate：" + REASONED, None),
    "A43": ('=vt_LLM("你好[reasononly]",,,TRUE)', "#VALUE!", ERROR, "vt_LLM：" + REASONED, None),
    "A44": ('=vt_LLM("你好[thinkonly]",,"",FALSE,)', "#VALUE!", ERROR, "vt_LLM：" + REASONED, None),
    # broken off after the reasoning shown, before a word of the answer: nothing kept as one
    "A53": ('=vt_LLM("你好[reasoncut]",,,TRUE)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 在回答途中断开了连接（回答还没有发完）：请重试", None),
    "A45": ('=vt_LLM("你好[e401]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 不认这个密钥（HTTP 401 表示没有通过身份验证" + NO_WORDS + "：请在{settings}核对"
            "“大模型密钥”", None),
    "A46": ('=vt_LLM("你好[e404]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 没有模型 m 或这个地址（HTTP 404 表示找不到所请求的地址或模型" + NO_WORDS, None),
    "A47": ('=vt_LLM("你好[e429]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 说请求太频繁，暂不受理（HTTP 429 表示请求太多" + NO_WORDS, None),
    "A48": ('=vt_LLM("你好[e500]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 出错了（HTTP 500 表示服务内部出错" + NO_WORDS + "：请稍后再试", None),
    "A49": ('=vt_LLM_translate("你好[e502]","en")', "#VALUE!", ERROR,
            "vt_LLM_translate：大模型服务 {host} 出错了（HTTP 502 表示网关没有从后面的服务得到有效的回答" + NO_WORDS, None),
    "A50": ('=vt_LLM("你好[e503]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 出错了（HTTP 503 表示服务暂时不可用" + NO_WORDS, None),
    "A51": ('=vt_LLM("你好[e422]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 拒绝了这次请求（HTTP 422，服务的原话：field required）", None),
    "A52": ('=vt_LLM("你好[quota100]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 说这个账户的额度已用完（服务的原话：You exceeded your current quota, please check "
            "your plan and billing details.）：请到服务商处充值或升级套餐", None),
    "A54": ('=vt_LLM("你好[halves]",,"",FALSE,)', "前😀后", COMPUTED, None, None),
    "A55": ('=vt_LLM("你好[lonehalf]",,"",FALSE,)', "前\ufffd", COMPUTED, None, None),
    "A56": ('=vt_LLM("你好[reasonhalves]",,,TRUE)', "想😀答", COMPUTED, None, None),
    "A57": ('=vUpper("abc")', "ABC", COMPUTED, None, None),
    "A58": ('=vt_LLM("你好[length]",,"",FALSE,)', "这是一段被截断的回", FAILED,
            "vt_LLM：大模型服务 {host} 的回答没有说完（达到了长度上限，回答在这里被截断）：请重试，或把问题拆小、要求回答"
            "简短些" + KEPT, None),
    "A59": ('=vt_LLM("你好[filtered]",,"",FALSE,)', "这是", FAILED,
            "vt_LLM：大模型服务 {host} 的回答没有说完（被服务的内容过滤拦下了，回答在这里被截断）：请修改提问后重试" + KEPT,
            None),
    "A78": ('=vt_LLM("你好[filteredall]",,"",FALSE,)', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 没有发来回答（被服务的内容过滤拦下了）：请修改提问后重试", None),
    "A79": ('=vt_LLM("你好[noresource]",,"",FALSE,)', "这是", FAILED,
            "vt_LLM：大模型服务 {host} 的回答没有说完（服务的资源不足，停止了回答，回答在这里被截断）：请稍后重试" + KEPT,
            None),
    "A80": ('=vt_LLM("你好[cnpool]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 说请求太频繁，要过 1 秒才再受理（服务的原话：上游连接池耗尽，请稍后重试）：请过 1 秒"
            "再计算，或减少同时向它提问的公式", None),
    "A81": ('=vt_LLM("你好[cnpack2]")', "#VALUE!", ERROR, QUOTA_CN.replace("{words}", "您的资源包已用尽，请充值"), None),
    "A82": ('=vt_LLM("你好[rateevent]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 在回答途中报告出错（服务的原话：请求配额超限，请稍后重试）：请重试，或稍后再试", None),
    "A60": ('=vt_LLM("你好[thinkopen]",,"",FALSE,)', "#VALUE!", ERROR, "vt_LLM：" + REASONED, None),
    "A61": ('=vt_LLM("你好[thinkopen]",,,TRUE)', "#VALUE!", ERROR, "vt_LLM：" + REASONED, None),
    "A62": ('=vt_LLM("你好[reasoning]",,,TRUE)', "先想一想。答案", COMPUTED, None, None),
    "A63": ('=vt_LLM("你好[reasoning]",,"",FALSE,)', "答案", COMPUTED, None, None),
    "A64": ('=vt_LLM("你好[e110]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 不认这个密钥（服务的原话：Access token invalid or no longer valid）：请在{settings}"
            "核对“大模型密钥”", None),
    "A65": ('=vt_LLM("你好[baseresp]")', "#VALUE!", ERROR,
            QUOTA_CN.replace("{words}", "insufficient balance"), None),
    "A66": ('=vt_LLM("你好[msg200]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 没有发来回答，只报告了出错（服务的原话：Open api qps request limit reached）", None),
    "A67": ('=vt_LLM("你好[msg403]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 不允许这个密钥使用模型 m（服务的原话：No permission to access data）", None),
    "A68": ('=vt_LLM("你好[msg500]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 出错了（HTTP 500，服务的原话：Unknown error）：请稍后再试", None),
    "A69": ('=vt_LLM("你好[Message]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 拒绝了这次请求（服务的原话：The request parameter is invalid.）", None),
    **{cell: (f'=vt_LLM("你好{tag}")', "#VALUE!", ERROR, QUOTA_CN.replace("{words}", words), None)
       for cell, tag, words in (("A70", "[cnquota]", "您的配额已用尽"), ("A71", "[cnpack]", "资源包已耗尽"),
                                ("A72", "[cnpack100]", "资源包已耗尽"), ("A73", "[cnfree]", "免费额度已用完"),
                                ("A74", "[quotaevent]", "You exceeded your current quota."))},
    "A75": ('=vt_LLM("你好[cnright]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 不允许这个密钥使用模型 m（服务的原话：该模型不在您的额度范围内）", None),
    "A76": ('=vt_LLM("你好[colour]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 不认这个密钥（服务的原话：key \\x1b[31mrefused\\x1b[0m\\x07 here）", None),
    "A77": ('=vt_LLM("你好[msgevent]")', "#VALUE!", ERROR,
            "vt_LLM：大模型服务 {host} 在回答途中报告出错（服务的原话：the max length of current question is 4800）", None),
    # column answers (one column each, room below for the spill)
    "C1": ("=vt_LLMEx(Z1:AA2,X1:X50,FALSE,)", _column("答0", "答1", "答47", "", "", at=(0, 1, 47, 48, 49)), FAILED,
           "vt_LLMEx：回答有 48 段，而输入有 50 条：各行的结果可能与输入对不上", None),
    "D1": ("=vt_LLMGen(X51:X53,50,FALSE,)", _column("条目0", "条目47", "", "", at=(0, 47, 48, 49)), FAILED,
           "vt_LLMGen：回答只有 48 条，少于要求的 50 条：后面 2 行是空的", None),
    "E1": ("=vt_LLMEx(Z1:AA2,X54:X56,FALSE,)", _column("甲", "乙", "丙"), COMPUTED, None, None),
    "F1": ("=vt_LLMEx(Z1:AA2,X57:X59,FALSE,)", _column("甲", "乙", "丙", ""), COMPUTED, None, None),
    "G1": ("=vt_LLMGen(X60:X61,3,FALSE,)", _column("甲", "乙", "丙"), COMPUTED, None, None),
    "H1": ("=vt_LLMEx(Z1:AA2,X62:X64,FALSE,)", _column("甲", "乙", ""), FAILED, "vt_LLMEx：" + CUT_OFF + KEPT, None),
    "I1": ("=vt_LLMEx(Z1:AA2,X65:X66,FALSE,)", _column("短", "字" * 32_767), COMPUTED, None,
           "溢出到 T!I2 的文本有 40,000 个字符，超出一个单元格能放的 32,767 个：单元格只保留了前 32,767 个字符"),
    "J1": ("=vt_LLMEx(Z1:AA2,X67:X68,FALSE,)", _column("短", "😀" * 16_383), COMPUTED, None,
           "溢出到 T!J2 的文本有 40,000 个字符，超出一个单元格能放的 32,767 个：单元格只保留了前 32,766 个字符"),
}
# the input columns: the examples Z1:AA2, then one block of inputs per column answer
INPUTS = {"Z1": ["苹果", "香蕉"], "AA1": ["apple", "banana"], "X1": ["[ex48] 橙子"] + [f"输入{i}" for i in range(1, 50)],
          "X51": ["[gen48]", "b", "c"], "X54": ["[ex3]", "b", "c"], "X57": ["[ex3end]", "b", "c"],
          "X60": ["[gen3]", "b"], "X62": ["[excut]", "b", "c"], "X65": ["[exlong]", "b"],
          "X67": ["[exemoji]", "b"]}


def _settings(folder, url, key, model="m"):
    appdata = folder / "appdata"
    (appdata / "xlOil").mkdir(parents=True)
    (appdata / "xlOil" / "config.json").write_text(json.dumps({
        "llm": {"LLM_URL": url, "LLM_KEY": key, "LLM_MODEL_NAME": model}}), encoding="utf-8")
    # the client's own wait for each step: shorter than the stalls of the answers above (30 s),
    # wide enough for every answer that does come on a slow, loaded machine
    return dict(os.environ, APPDATA=str(appdata), PATH="/usr/bin:/bin", VANTOR_LLM_TIMEOUT="10")


@pytest.fixture(scope="module")
def server():
    s = LLMServer(key=KEY).start()
    for tag, steps in ANSWERS.items():
        s.answer_to(tag, steps)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def run(server, tmp_path_factory):
    folder = tmp_path_factory.mktemp("llm-run")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    for corner, texts in INPUTS.items():
        for i, text in enumerate(texts):
            ws.cell(ws[corner].row + i, ws[corner].column, text)
    for cell, (formula, *_) in CELLS.items():
        ws[cell] = formula
    proc, out = run_host(wb, folder, "--timeout", "120", "--strict", env=_settings(folder, server.base_url, KEY))
    return proc, openpyxl.load_workbook(out)["T"], f"127.0.0.1:{server.port}"


@pytest.mark.parametrize("cell", CELLS, ids=lambda c: f"{c}-{CELLS[c][0][1:].split('(')[0]}")
def test_each_cell_says_its_own_cause_and_keeps_what_arrived(run, cell):
    proc, got, host = run
    formula, want, counted, reason, note = CELLS[cell]
    log = proc.stdout[-2000:] + proc.stderr[-4000:]
    assert want(got, cell) if callable(want) else got[cell].value == want, (cell, str(got[cell].value)[:80], log)
    said = problems(proc).get(cell)
    comment = got[cell].comment.text
    if reason is None:
        assert said is None and "错误：" not in comment, (said, comment)
    else:
        reason = reason.format(host=host, settings=SETTINGS)
        assert said is not None and said.startswith(reason), (said, log)
        assert f"错误：{reason}" in comment, comment
        assert "无法连接" not in said and "无法处理给它的参数" not in said and "请检查网址和访问权限" not in said
    if note is not None:
        assert note in comment, comment


# cell -> progress lines its answer prints, in order, as the cells show them: a text as it
# grows, a column answer as the cells it spills into ("" pieces at its end left out)
PROGRESS = {
    "A2": ["一", "一二", "一二三"],
    "E1": ["甲 | 乙", "甲 | 乙 | 丙"],
    "F1": ["甲 | 乙 | 丙"],
    "G1": ["甲 | 乙 | 丙"],
    "H1": ["甲 | 乙"],
}


@pytest.mark.parametrize("cell", PROGRESS)
def test_progress_lines_show_what_the_cells_show(run, cell):
    """A streamed answer's progress lines show its text as the cell shows it, a column answer
    as the cells below it; an answer prints no progress line before it has any text."""
    proc, _, _ = run
    lines = [line.partition(" … ")[2] for line in proc.stdout.splitlines() if line.startswith(f"  T!{cell} … ")]
    shown = [line for line in lines if line != "思考中..."]
    assert shown == PROGRESS[cell], lines
    every = [line.partition(" … ")[2] for line in proc.stdout.splitlines() if " … " in line]
    assert all(text.strip() and not text.startswith("[") for text in every), every


def test_a_services_control_characters_never_reach_the_console(run):
    """What a service sends holding a terminal's colour codes, a bell or NUL is shown by
    their escapes, never sent to the terminal as they are."""
    proc, _, _ = run
    assert "refused" in proc.stderr and not any(c in proc.stdout + proc.stderr for c in "\x1b\x07\x00")


def test_a_wait_that_does_not_fit_is_said_without_asking_again(run, server):
    asked = {tag: sum(1 for body in server.requests for m in body["messages"] if m["role"] == "user" and
                      tag in m["content"]) for tag in REQUESTS}
    assert asked == REQUESTS


def test_a_question_without_a_system_text_sends_no_system_message(run, server):
    """No request holds an empty message (a service that refuses one would refuse every plain
    question); a question written without a system text is sent alone."""
    assert server.requests and all(isinstance(m["content"], str) and m["content"].strip()
                                   for body in server.requests for m in body["messages"])
    plain = [body["messages"] for body in server.requests if "[e401]" in json.dumps(body, ensure_ascii=False)]
    assert plain == [[{"role": "user", "content": "你好[e401]"}]]


# A busy service that asks for a wait longer than a cell waits, whatever the run allows
# (a time-out shorter than the wait, or none): said at once, by each function that asks
# it, never as the run's time-out.
@pytest.mark.parametrize("timeout", ["30", "0"])
def test_a_long_rate_limit_is_said_at_once_whatever_the_time_out(server, tmp_path, timeout):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "T"
    tag = f"[wait100-{timeout}]"
    server.answer_to(tag, _busy(retry_after="100"))
    ws["X1"], ws["Z1"], ws["AA1"] = tag, "苹果", "apple"
    cells = {"A1": f'=vt_LLM("你好{tag}",,"",FALSE,)', "B1": f'=vt_LLM_rewrite("{tag}","","","","",FALSE,)',
             "C1": "=vt_LLMEx(Z1:AA1,X1,FALSE,)", "D1": "=vt_LLMGen(X1,3,FALSE,)"}
    for cell, formula in cells.items():
        ws[cell] = formula
    sent = len(server.requests)
    proc, out = run_host(wb, tmp_path, "--timeout", timeout, env=_settings(tmp_path, server.base_url, KEY))
    said = problems(proc)
    for cell, formula in cells.items():
        name = formula[1:].split("(")[0]
        assert said.get(cell, "").startswith(f"{name}：大模型服务 127.0.0.1:{server.port} 说请求太频繁，要过 100 秒才再"
                                             "受理（服务的原话：Rate limit reached"), (cell, said, proc.stderr[-2000:])
        assert "--timeout" not in said[cell]
    assert len(server.requests) - sent == len(cells)


def test_the_key_is_never_shown(run):
    """A service that repeats the key (its refusal, a proxy's page of the request's headers):
    masked on the console and in every comment of the copy."""
    proc, got, _ = run
    notes = [c.comment.text for row in got.iter_rows() for c in row if c.comment is not None]
    assert KEY not in proc.stdout + proc.stderr + "".join(notes)
    assert any("Bearer ***" in n for n in notes) and any("API key *** has been" in n for n in notes)


def test_the_summary_counts_what_broke_off_as_failed_and_strict_exits_1(run):
    proc, _, _ = run
    counts = {kind: sum(1 for c in CELLS.values() if c[2] == kind) for kind in (COMPUTED, FAILED, ERROR)}
    summary = proc.stdout.strip().splitlines()[-1]
    assert (f"共 {len(CELLS)} 个公式：{counts[COMPUTED]} 个已计算，{counts[ERROR]} 个得到错误值，"
            f"{counts[FAILED]} 个运行失败（单元格保留函数给出的值），0 个未计算") in summary, summary
    assert proc.returncode == 1 and "Traceback" not in proc.stderr, proc.stderr[-3000:]


# Settings that cannot make a request: named with the field to change, before anything is
# sent; the key itself is never shown, nor a password written into the address.
PASSWORD = "s3cret-pw"
LOGIN = "请求会拿它去登录，而不发送“大模型密钥”，服务就不认这次请求；请在{settings}把“API地址”改成不带"
BAD_SETTINGS = {
    "address without scheme": ("127.0.0.1:{port}/v1", KEY,
                               "vt_LLM：大模型服务的地址 '127.0.0.1:{port}/v1' 不是完整的网址（缺少开头的 http:// 或 "
                               "https://）：请在{settings}把“API地址”写完整，例如 http://127.0.0.1:{port}/v1"),
    "host and port only": ("localhost:{port}", KEY,
                           "vt_LLM：大模型服务的地址 'localhost:{port}' 不是完整的网址（缺少开头的 http:// 或 https://）："
                           "请在{settings}把“API地址”写完整，例如 http://localhost:{port}"),
    "blanks around the address": (" http://127.0.0.1:{port}/v1 ", KEY,
                                  "vt_LLM：大模型服务的地址 ' http://127.0.0.1:{port}/v1 ' 前面有空格：请在{settings}"
                                  "删去“API地址”前后的空格"),
    "key pasted with a line break": ("http://127.0.0.1:{port}/v1", KEY + "\n",
                                     "vt_LLM：大模型密钥的末尾有换行（第 8 个字符）：密钥里只能有英文字母、数字和符号，"
                                     "请在{settings}重新填写“大模型密钥”（复制密钥时常会带上末尾的换行或空格）"),
    "a blank after the address": ("http://127.0.0.1:{port}/v1 ", KEY,
                                  "vt_LLM：大模型服务的地址 'http://127.0.0.1:{port}/v1 ' 后面有空格：请在{settings}"
                                  "删去“API地址”前后的空格"),
    "a full-width blank after it": ("http://127.0.0.1:{port}/v1\u3000", KEY,
                                    "vt_LLM：大模型服务的地址 'http://127.0.0.1:{port}/v1\\u3000' 后面有空格：请在{settings}"
                                    "删去“API地址”前后的空格"),
    "a blank inside": ("http:// 127.0.0.1:{port}/v1", KEY,
                       "vt_LLM：大模型服务的地址 'http:// 127.0.0.1:{port}/v1' 中间有空格（第 8 个字符）：请在{settings}"
                       "删去“API地址”里的空格"),
    "a zero-width space after it": ("http://127.0.0.1:{port}/v1\u200b", KEY,
                                    "vt_LLM：大模型服务的地址 'http://127.0.0.1:{port}/v1\\u200b' 的末尾有看不见的字符"
                                    "（第 {end} 个字符，U+200B）：请在{settings}重新填写“API地址”，只写网址本身"),
    "user name and password in the address": ("http://me:" + PASSWORD + "@127.0.0.1:{port}/v1", KEY,
                                              "vt_LLM：大模型服务的地址 'http://***@127.0.0.1:{port}/v1' 里写有用户名和"
                                              "密码：" + LOGIN + "用户名和密码的网址，例如 http://127.0.0.1:{port}/v1"),
    "user name, password and an @ in the path": ("http://me:" + PASSWORD + "@127.0.0.1:{port}/v1/@x", KEY,
                                                 "vt_LLM：大模型服务的地址 'http://***@127.0.0.1:{port}/v1/@x' 里写有用户名和"
                                                 "密码：" + LOGIN + "用户名和密码的网址，例如 http://127.0.0.1:{port}/v1/@x"),
    "user name in the address": ("https://me@127.0.0.1:{port}/v1?x=1", KEY,
                                 "vt_LLM：大模型服务的地址 'https://***@127.0.0.1:{port}/v1?x=1' 里写有用户名："
                                 + LOGIN + "用户名的网址，例如 https://127.0.0.1:{port}/v1?x=1"),
    # the part before "/", "?" or "#" is no host with a port: the login runs to the last "@"
    **{f"a password holding {c}": (f"http://alice:pa55{c}{PASSWORD}@127.0.0.1:{{port}}/v1", KEY,
                                   "vt_LLM：大模型服务的地址 'http://***@127.0.0.1:{port}/v1' 里写有用户名和密码：" + LOGIN
                                   + "用户名和密码的网址，例如 http://127.0.0.1:{port}/v1") for c in "/?#"},
    "a blank after the model name": ("http://127.0.0.1:{port}/v1", KEY,
                                     "vt_LLM：模型名 'm ' 的末尾有空格（第 2 个字符）：请在{settings}重新填写“模型名”，"
                                     "只写模型名本身", "m "),
}


@pytest.mark.parametrize("case", BAD_SETTINGS)
def test_settings_that_cannot_make_a_request_name_the_field(server, tmp_path, case):
    url, key, reason, *model = BAD_SETTINGS[case]
    sent = len(server.requests)
    wb = openpyxl.Workbook()
    wb.active["A1"] = '=vt_LLM("你好",,"",FALSE,)'
    proc, out = run_host(wb, tmp_path, "--timeout", "60",
                         env=_settings(tmp_path, url.format(port=server.port), key, *model))
    reason = reason.format(port=server.port, settings=SETTINGS, end=len(url.format(port=server.port)))
    assert problems(proc).get("A1") == reason, proc.stderr
    assert openpyxl.load_workbook(out).active["A1"].value == "#VALUE!"
    assert len(server.requests) == sent and KEY not in proc.stdout + proc.stderr
    shown = proc.stdout + proc.stderr + str(openpyxl.load_workbook(out).active["A1"].comment)
    assert PASSWORD not in shown and "pa55" not in shown


def test_a_cell_stopped_before_its_request_left_sends_nothing(tmp_path):
    """A busy service whose secure handshake stalls: A1 has connected but sent nothing when
    --timeout stops it; B1, whose turn comes then (--jobs 1), goes through once the service
    takes connections again. The service never gets A1's request: its connection was closed
    at the stop."""
    # B1's time counts from its start, before the door opens: wide enough for its handshake and
    # request on a slow, loaded machine
    budget = 15
    with LLMServer(key=KEY, tls=True, held=True) as server:
        server.answer_to("[later]", ["一", Pause(2 * budget)])
        wb = openpyxl.Workbook()
        wb.active["A1"] = '=vt_LLM("你好[first]",,"",FALSE,)'
        wb.active["B1"] = '=vt_LLM("你好[later]",,"",FALSE,)'
        wb.save(tmp_path / "in.xlsx")
        # (the client's own wait outlasts the time-out: A1 is still in its handshake when stopped)
        env = dict(_settings(tmp_path, server.base_url, KEY), SSL_CERT_FILE=server.ca_file,
                   VANTOR_LLM_TIMEOUT=str(4 * budget))
        proc = subprocess.Popen(host_command(str(tmp_path / "in.xlsx"), "--out", str(tmp_path / "out.xlsx"),
                                             "--timeout", str(budget), "--jobs", "1"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path),
                                env=host_env(env))
        try:
            said = []
            for line in proc.stdout:  # up to A1's stop
                said.append(line)
                if f"A1：运行 {budget} 秒后停止" in line:
                    break
            server.open_door()
            rest, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        asked = [m["content"] for body in server.requests for m in body["messages"] if m["role"] == "user"]
        assert asked == ["你好[later]"], ("".join(said) + rest, err[-2000:])
        assert server.door[0]["received"] and server.door[0]["ended"], server.door
