"""Language-model tools against a local OpenAI-compatible streaming server,
through the real `openai` client."""
import asyncio
import gc
import inspect
import json
import os
import sys
import threading
import time

import openai
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
from llm_server import DROP, END, NO_CHOICES, NO_OPENING, QUOTA_USED_UP, RATE_LIMITED, Hold, LLMServer, Page, Pause, Raw, Reply  # noqa: E402

import vantorpy.toolcells as t  # noqa: E402
from ports import closed_port  # noqa: E402
import xloil  # noqa: E402

# the reasons here send the user to the settings window, as on a desktop
pytestmark = pytest.mark.usefixtures("desktop")


@pytest.fixture(scope="module")
def server():
    s = LLMServer(key="sk-test").start()
    yield s
    s.stop()


@pytest.fixture
def ask(server):
    """Script an answer under a model name of its own; returns (base_url, model)."""
    def script(steps):
        model = f"model-{len(server.scripts) + 1}"
        server.script(model, steps)
        return server.base_url, model
    return script


def _readers_left():
    return any(th.name == "vantorpy-llm-stream" for th in threading.enumerate())


def wait_readers_gone(also=lambda: True, seconds=10):
    """Waits until no reader thread is left and `also()` holds; says whether both came."""
    deadline = time.time() + seconds
    while (_readers_left() or not also()) and time.time() < deadline:
        time.sleep(0.02)
    return not _readers_left() and also()


def collect(gen):
    async def run():
        return [v async for v in gen]
    return asyncio.run(run())


def collect_until_error(gen):
    values = []

    async def run():
        async for v in gen:
            values.append(v)
    with pytest.raises(Exception) as info:
        asyncio.run(run())
    return values, info.value


KEY = "sk-test"


# ---- signatures and argument types ------------------------------------------------------------

def test_signatures():
    sig = {n: str(inspect.signature(getattr(t, n))) for n in ("llm", "llm_sync", "llmEx", "llmGen")}
    common = ("api_key: 'str', base_url: 'str', model: 'str', temperature: 'float', prompt: 'str', "
              "system_content: 'str' = '', is_show_reasoning: 'bool' = True")
    assert sig["llm"] == f"({common})"
    assert sig["llm_sync"] == f"({common}) -> 'str'"
    assert sig["llmEx"] == ("(api_key: 'str', base_url: 'str', model: 'str', prompt, system_content, "
                            "is_show_reasoning, temperature)")
    assert sig["llmGen"] == ("(api_key: 'str', base_url: 'str', model: 'str', prompt: 'str', input_data: 'str', "
                             "num: 'int', system_content: 'str', is_show_reasoning: 'bool' = False, "
                             "temperature: 'float' = 0.7)")
    assert [inspect.isasyncgenfunction(getattr(t, n)) for n in ("llm", "llm_sync", "llmEx", "llmGen")] == \
        [True, False, True, True]
    assert t.llmGen.__defaults__ == (False, 0.7)
    assert [getattr(t, n).__doc__ for n in ("llm", "llm_sync", "llmEx", "llmGen", "mail", "send_mail_sync")] == \
        [None] * 6


@pytest.mark.parametrize("call, message", [
    (lambda: t.llmGen("k", "u", "m", "p", "", True, "s"),
     "Argument 'num' has incorrect type (expected int, got bool)"),
    (lambda: t.llmGen("k", "u", "m", "p", "", 10.0, "s"),
     "Argument 'num' has incorrect type (expected int, got float)"),
    (lambda: t.llmGen("k", "u", "m", "p", None, 3, "s"),
     "Argument 'input_data' has incorrect type (expected str, got NoneType)"),
    (lambda: t.llm("k", "u", "m", "hot", "p"), "must be real number, not str"),
    # the temperature is converted before the texts are tested
    (lambda: t.llm(None, "u", "m", "hot", "p"), "must be real number, not str"),
    (lambda: t.llm(None, "u", "m", 1, "p"), "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
    (lambda: t.llm_sync("k", "u", "m", 0.5, 5), "Argument 'prompt' has incorrect type (expected str, got int)"),
    (lambda: t.llmEx("k", "u", 3, "p", "s", True, 0.5),
     "Argument 'model' has incorrect type (expected str, got int)"),
    (lambda: t.llmEx("k", "u", "m", "p", "s", True), "llmEx() takes exactly 7 positional arguments (6 given)"),
    (lambda: t.llm("k", "u", "m", 1, "p", "", True, 1), "llm() takes at most 7 positional arguments (8 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---- llm ----------------------------------------------------------------------------------------

def test_answer_grows_chunk_by_chunk_with_reasoning_first(server, ask):
    url, model = ask([{"reasoning_content": "想一想。"}, {"reasoning_content": "好"}, "Hel", "lo", NO_CHOICES, "!"])
    values = collect(t.llm(KEY, url, model, 1, "你好"))
    # the opening chunk only names the role: the (empty) text is shown again;
    # the chunk without choices is skipped; the closing chunk repeats the answer
    assert values == ["思考中...", "", "想一想。", "想一想。好", "想一想。好Hel", "想一想。好Hello",
                      "想一想。好Hello!", "想一想。好Hello!"]
    req = server.requests[-1]
    assert req["model"] == model and req["stream"] is True
    assert req["temperature"] == 1.0 and isinstance(req["temperature"], float)
    # no system text: no system message (an empty one is refused by some services)
    assert req["messages"] == [{"role": "user", "content": "你好"}]


def test_hidden_reasoning_is_removed_and_paragraphs_survive(ask):
    url, model = ask([{"reasoning_content": "never shown"}, "<thi", "nk>第一步\n第二", "步</think>\n\n",
                      "第一段\n\n", "第二段", "  <think>x</think>尾"])
    values = collect(t.llm(KEY, url, model, 0.2, "p", "系统", False))
    assert values[:4] == ["思考中...", "", "", "<thi"]
    # while the block is open it shows; a block spanning lines goes once it closes
    assert values[4] == "<think>第一步\n第二"
    assert values[5:] == ["", "第一段", "第一段\n\n第二段", "第一段\n\n第二段  尾", "第一段\n\n第二段  尾"]


@pytest.mark.parametrize("steps", [[NO_CHOICES], [], Page(200, "data: [DONE]\n\n", "text/event-stream"),
                                   Page(200, "no events here", "text/event-stream")],
                         ids=["a chunk without choices", "only the opening and the finish", "only the end",
                              "a text named a stream"])
def test_a_stream_without_an_answer_is_a_failure_not_an_empty_answer(server, ask, steps):
    url, model = ask(steps)
    values, err = collect_until_error(t.llm(KEY, url, model, 0.5, "p"))
    want = (f"大模型服务 127.0.0.1:{server.port} 没有发来回答（它发来的数据流里没有回答的内容）：请重试，或在"
            "设置窗口（墨澄应用配置）的“大语言模型”页核对“API地址”和“模型名”")
    assert values[0] == "思考中..." and type(err) is ValueError and str(err) == want, (values, err)
    with pytest.raises(RuntimeError, match="没有发来回答"):
        t.llm_sync(KEY, url, model, 0.5, "p")


REASONED_ONLY = ("大模型服务 {host} 没有发来回答（它只发来了模型的思考过程，思考之后没有回答）：请重试；一再如此时，"
                 "请在{settings}换用别的“模型名”")
BLANKS_ONLY = "大模型服务 {host} 没有发来回答（它发来的回答只有空白）：请重试，或在{settings}核对“模型名”"


@pytest.mark.parametrize("steps, reason", [
    ([{"reasoning_content": "想一想。"}, {"reasoning_content": "好"}], REASONED_ONLY),
    ([{"reasoning_content": "想一想。", "content": ""}, {"content": None}, END], REASONED_ONLY),
    (["<think>想一想。", "</think>", "\n\n"], REASONED_ONLY),
    (["  ", "\n"], BLANKS_ONLY),
], ids=["reasoning in its own field", "reasoning, empty content, no end", "a block of reasoning", "blanks"])
def test_a_stream_of_reasoning_alone_brings_no_answer(server, ask, steps, reason):
    """Whether the reasoning is shown or not, and in each shape: never an empty cell that
    looks computed, nor the reasoning written as if it were the answer."""
    url, model = ask(steps)
    want = reason.format(host=f"127.0.0.1:{server.port}", settings=SETTINGS)
    for name, gen in (("shown", t.llm(KEY, url, model, 0.5, "p", "", True)),
                      ("hidden", t.llm(KEY, url, model, 0.5, "p", "", False)),
                      ("llmEx", t.llmEx(KEY, url, model, "p", "s", True, 0.5)),
                      ("llmGen", t.llmGen(KEY, url, model, "p", "", 3, "s", True))):
        values, err = collect_until_error(gen)
        assert values[0] == "思考中..." and type(err) is ValueError and str(err) == want, (name, values, err)
    with pytest.raises(RuntimeError) as info:
        t.llm_sync(KEY, url, model, 0.5, "p", "", True)
    assert str(info.value) == "LLM 调用异常: " + want


def test_refused_key_and_broken_stream_reach_the_caller(server, ask):
    values, err = collect_until_error(t.llm("wrong-key", server.base_url, "any", 0.5, "p"))
    assert values == ["思考中..."]
    assert isinstance(err, openai.AuthenticationError)

    url, model = ask(Reply(400, "temperature out of range"))
    values, err = collect_until_error(t.llm(KEY, url, model, 9.0, "p"))
    assert values == ["思考中..."] and isinstance(err, openai.BadRequestError)

    url, model = ask(["part", DROP])
    values, err = collect_until_error(t.llm(KEY, url, model, 0.5, "p"))
    assert values == ["思考中...", "", "part"]
    assert isinstance(err, Exception)


# ---- reasons: what failed and what to change ----------------------------------------------------

SETTINGS = "设置窗口（墨澄应用配置）的“大语言模型”页"
NO_KEY = f"没有设置大模型的密钥：请在{SETTINGS}填写“大模型密钥”并保存"




@pytest.mark.parametrize("key, url, model, reason", [
    ("", None, "m", NO_KEY),            # the client would say "Missing credentials"
    ("   ", None, "m", NO_KEY),
    ("\u3000", None, "m", NO_KEY),
    (KEY, "", "m", f"没有设置大模型服务的地址：请在{SETTINGS}填写“API地址”并保存"),
    (KEY, None, " \u3000", f"没有设置要用的模型：请在{SETTINGS}填写“模型名”并保存"),
], ids=["empty key", "key of spaces", "key of U+3000", "no address", "no model"])
def test_a_missing_setting_is_named_before_any_request(server, key, url, model, reason):
    url = server.base_url if url is None else url
    sent = len(server.requests)
    for gen in (t.llm(key, url, model, 0.5, "p"), t.llmEx(key, url, model, "p", "s", False, 0.5),
                t.llmGen(key, url, model, "p", "", 3, "s")):
        values, err = collect_until_error(gen)
        assert values == [] and type(err) is ValueError and str(err) == reason
    with pytest.raises(RuntimeError) as info:
        t.llm_sync(key, url, model, 0.5, "p")
    assert str(info.value) == "LLM 调用异常: " + reason
    assert len(server.requests) == sent


def test_an_unreachable_service_is_named_by_its_host():
    port = closed_port()
    values, err = collect_until_error(t.llm(KEY, f"http://127.0.0.1:{port}/v1", "m", 0.5, "p"))
    assert values == ["思考中..."] and isinstance(err, openai.APIConnectionError)
    assert str(err) == (f"连接不上大模型服务 127.0.0.1:{port}（连接被拒绝，那里没有服务在监听）：请确认服务已经启动，"
                        f"检查网络，并在{SETTINGS}核对“API地址”")


def test_a_silent_service_is_said_as_a_time_out(ask, monkeypatch):
    import socket
    # (the client's own wait: short of the service's pause below, and wide enough for what does
    # come on a slow, loaded machine)
    monkeypatch.setenv("VANTOR_LLM_TIMEOUT", "2")
    with socket.socket() as s:   # takes the connection, never answers
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        port = s.getsockname()[1]
        values, err = collect_until_error(t.llm(KEY, f"http://127.0.0.1:{port}/v1", "m", 0.5, "p"))
    assert values == ["思考中..."] and isinstance(err, openai.APITimeoutError)
    assert str(err) == (f"大模型服务 127.0.0.1:{port} 没有在限定时间内回答：请稍后再试，或检查网络并在{SETTINGS}"
                        "核对“API地址”")
    # the answer begun, then nothing more within the time
    url, model = ask(["a", Pause(5), "never"])
    values, err = collect_until_error(t.llm(KEY, url, model, 0.5, "p"))
    assert values == ["思考中...", "", "a"]
    assert str(err) == (f"大模型服务 127.0.0.1:{url.split(':')[2].split('/')[0]} 回答到一半停了下来，在限定时间内没有再发来"
                        "内容：请重试，或稍后再试")


@pytest.mark.parametrize("key, steps, kind, reason", [
    ("wrong-key", None, openai.AuthenticationError,
     "大模型服务 {host} 不认这个密钥（服务的原话：Incorrect API key provided）：请在{settings}核对“大模型密钥”"),
    (KEY, Reply(403, "model not allowed"), openai.PermissionDeniedError,
     "大模型服务 {host} 不允许这个密钥使用模型 {model}（服务的原话：model not allowed）：请在{settings}换用有权限的"
     "密钥或模型名"),
    (KEY, Reply(404, "The model does not exist"), openai.NotFoundError,
     "大模型服务 {host} 没有模型 {model} 或这个地址（服务的原话：The model does not exist）：请在{settings}核对“API地址”"
     "和“模型名”"),
    (KEY, Reply(400, "temperature out of range"), openai.BadRequestError,
     "大模型服务 {host} 不接受这次请求的温度（服务的原话：temperature out of range）：请把公式里的温度改成这个模型接受的数"
     "（通常在 0 到 2 之间）"),
    (KEY, Reply(400, "Unknown parameter: 'stream'"), openai.BadRequestError,
     "大模型服务 {host} 拒绝了这次请求（服务的原话：Unknown parameter: 'stream'）：请检查公式里的温度（0 到 2 之间）"
     "和{settings}的“模型名”"),
    # the two refusals of status 429: an account without credit is no rate limit
    (KEY, QUOTA_USED_UP, openai.RateLimitError,
     "大模型服务 {host} 说这个账户的额度已用完（服务的原话：You exceeded your current quota, please check your plan and "
     "billing details. For more information on this error, read the docs: https://platform.openai.com/docs/guides/"
     "error-codes/api-errors.）：请到服务商处充值或升级套餐，或在{settings}换用还有额度的“大模型密钥”"),
    (KEY, RATE_LIMITED, openai.RateLimitError,
     "大模型服务 {host} 说请求太频繁，暂不受理（服务的原话：Rate limit reached for m in organization org-test on "
     "requests per min (RPM): Limit 3, Used 3, Requested 1. Please try again in 20s.）：请过一会儿再计算，"
     "或减少同时向它提问的公式"),
    (KEY, Reply(402, "账户余额不足，请充值"), openai.APIStatusError,
     "大模型服务 {host} 说这个账户的额度已用完（服务的原话：账户余额不足，请充值）：请到服务商处充值或升级套餐，"
     "或在{settings}换用还有额度的“大模型密钥”"),
    (KEY, Reply(503, "The engine is currently overloaded,\n please try again later"), openai.InternalServerError,
     "大模型服务 {host} 出错了（HTTP 503，服务的原话：The engine is currently overloaded, please try again later）："
     "请稍后再试"),
    # a wait asked for that is longer than a cell waits: said at once, with that wait
    (KEY, Reply(429, "Too many requests", headers={"Retry-After": "100"}), openai.RateLimitError,
     "大模型服务 {host} 说请求太频繁，要过 100 秒才再受理（服务的原话：Too many requests）：请过 100 秒再计算，"
     "或减少同时向它提问的公式"),
    (KEY, Reply(429, "Too many requests", headers={"Retry-After": "7200.5"}), openai.RateLimitError,
     "大模型服务 {host} 说请求太频繁，要过 2 小时才再受理（服务的原话：Too many requests）：请过 2 小时再计算，"
     "或减少同时向它提问的公式"),
    # a short wait is waited for, twice; then the refusal is said, with that wait
    (KEY, Reply(429, "Too many requests", headers={"retry-after-ms": "200"}), openai.RateLimitError,
     "大模型服务 {host} 说请求太频繁，要过 1 秒才再受理（服务的原话：Too many requests）：请过 1 秒再计算，"
     "或减少同时向它提问的公式"),
    (KEY, Reply(503, "Service Unavailable", headers={"Retry-After": "30"}), openai.InternalServerError,
     "大模型服务 {host} 暂时不受理请求（HTTP 503，要过 30 秒再试；服务的原话：Service Unavailable）：请过 30 秒再计算"),
    # a proxy's page, said by its words
    (KEY, Page(502, "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center>"
                    "<hr><center>nginx</center></body></html>"), openai.InternalServerError,
     "大模型服务 {host} 出错了（HTTP 502，服务的原话：502 Bad Gateway nginx）：请稍后再试"),
    (KEY, Page(403, "<!DOCTYPE html><html><head><title>Attention Required!</title><style>p{}</style></head><body>"
                    "<script>var a = '<i>x</i>';</script><h1>Sorry, you have been blocked</h1></body></html>"),
     openai.PermissionDeniedError,
     "大模型服务 {host} 不允许这个密钥使用模型 {model}（服务的原话：Sorry, you have been blocked）：请在{settings}换用有"
     "权限的密钥或模型名"),
    (KEY, Page(500, "<html><head><title>Internal Server Error</title></head><body></body></html>"),
     openai.InternalServerError, "大模型服务 {host} 出错了（HTTP 500，服务的原话：Internal Server Error）：请稍后再试"),
], ids=["wrong key", "forbidden", "no such model", "bad temperature", "bad request", "quota used up", "rate limited",
        "payment required", "overloaded", "rate limited, a long wait", "rate limited, hours",
        "rate limited, a short wait each time", "unavailable, a long wait",
        "a proxy's page", "a page with scripts", "a page of a title only"])
def test_a_refusal_keeps_its_kind_and_says_its_cause(server, ask, key, steps, kind, reason):
    url, model = ask(steps) if steps is not None else (server.base_url, "any")
    values, err = collect_until_error(t.llm(key, url, model, 0.5, "p"))
    assert isinstance(err, kind) and values == ["思考中..."]
    host = f"127.0.0.1:{server.port}"
    assert str(err) == reason.format(host=host, model=model, settings=SETTINGS)


# A refusal that came without words (an empty body with no type, as services and gateways
# refuse; JSON that holds none) is said by what its status means, never in the client's own
# English ("Error code: 401"); a body of another shape that has words is quoted.
NO_WORDS = "，服务没有附上说明"
FASTAPI_422 = json.dumps({"detail": [{"loc": ["body", "messages", 0, "content"], "msg": "field required",
                                      "type": "value_error.missing"}]})


@pytest.mark.parametrize("steps, kind, reason", [
    (Page(401, "", None), openai.AuthenticationError,
     "大模型服务 {host} 不认这个密钥（HTTP 401 表示没有通过身份验证" + NO_WORDS + "）：请在{settings}核对“大模型密钥”"),
    (Page(401, json.dumps({"error": {"code": 401}}), "application/json"), openai.AuthenticationError,
     "大模型服务 {host} 不认这个密钥（HTTP 401 表示没有通过身份验证" + NO_WORDS + "）：请在{settings}核对“大模型密钥”"),
    (Page(404, "", None), openai.NotFoundError,
     "大模型服务 {host} 没有模型 {model} 或这个地址（HTTP 404 表示找不到所请求的地址或模型" + NO_WORDS + "）：请在"
     "{settings}核对“API地址”和“模型名”"),
    (Page(429, "", None), openai.RateLimitError,
     "大模型服务 {host} 说请求太频繁，暂不受理（HTTP 429 表示请求太多" + NO_WORDS + "）：请过一会儿再计算，"
     "或减少同时向它提问的公式"),
    (Page(429, "", None, headers={"Retry-After": "100"}), openai.RateLimitError,
     "大模型服务 {host} 说请求太频繁，要过 100 秒才再受理（HTTP 429 表示请求太多" + NO_WORDS + "）：请过 100 秒再计算，"
     "或减少同时向它提问的公式"),
    (Page(500, "", None), openai.InternalServerError,
     "大模型服务 {host} 出错了（HTTP 500 表示服务内部出错" + NO_WORDS + "）：请稍后再试"),
    (Page(502, "", None), openai.InternalServerError,
     "大模型服务 {host} 出错了（HTTP 502 表示网关没有从后面的服务得到有效的回答" + NO_WORDS + "）：请稍后再试"),
    (Page(503, "", None, headers={"Retry-After": "30"}), openai.InternalServerError,
     "大模型服务 {host} 暂时不受理请求（HTTP 503 表示服务暂时不可用，要过 30 秒再试；服务没有附上说明）：请过 30 秒再计算"),
    (Page(422, FASTAPI_422, "application/json"), openai.UnprocessableEntityError,
     "大模型服务 {host} 拒绝了这次请求（HTTP 422，服务的原话：field required）：请稍后再试，或核对{settings}的“API地址”"),
    (Page(400, json.dumps({"code": 20015, "msg": "The parameter is invalid. Please check again."}), "application/json"),
     openai.BadRequestError,
     "大模型服务 {host} 拒绝了这次请求（服务的原话：The parameter is invalid. Please check again.）：请检查公式里的温度"
     "（0 到 2 之间）和{settings}的“模型名”"),
], ids=["401", "401 of JSON without words", "404", "429", "429 with a wait", "500", "502", "503 with a wait",
        "422 with a detail list", "400 with a msg"])
def test_a_refusal_without_words_is_said_by_its_status(server, ask, steps, kind, reason):
    url, model = ask(steps)
    values, err = collect_until_error(t.llm(KEY, url, model, 0.5, "p"))
    assert isinstance(err, kind) and values == ["思考中..."], err
    want = reason.format(host=f"127.0.0.1:{server.port}", model=model, settings=SETTINGS)
    assert str(err) == want
    xloil.log.clear()
    with pytest.raises(RuntimeError) as info:
        t.llm_sync(KEY, url, model, 0.5, "p")
    assert str(info.value) == "LLM 调用异常: " + want
    assert "Error code" not in " ".join(xloil.log.texts())


# A refusal of status 429 in the words and codes of real services: read by its code and
# type, then by its words (a rate limit's words may point to the billing page too; a quota's
# words say it is used up whatever wait comes with them), then by a wait it asks for. A
# used-up quota is said at once; a rate limit is asked again (twice, after a short wait)
# unless it asks for a longer wait than a cell waits.
RATE_SHORT = ("Rate limit reached for requests. Please try again in 1s. You can increase your rate limit by adding a "
              "payment method to your account at https://platform.openai.com/account/billing.")
RATE_WORDS = ("Rate limit reached for gpt-4o-mini in organization org-test on requests per min (RPM): Limit 3, Used 3, "
              "Requested 1. Please try again in 20s. Visit https://platform.openai.com/account/rate-limits to learn more. "
              "You can increase your rate limit by adding a payment method to your account at "
              "https://platform.openai.com/account/billing.")
QUOTA = ("大模型服务 {host} 说这个账户的额度已用完（服务的原话：{words}）：请到服务商处充值或升级套餐，或在{settings}换用"
         "还有额度的“大模型密钥”")
RATE = "大模型服务 {host} 说请求太频繁，暂不受理（服务的原话：{words}）：请过一会儿再计算，或减少同时向它提问的公式"
RATE_1 = "大模型服务 {host} 说请求太频繁，要过 1 秒才再受理（服务的原话：{words}）：请过 1 秒再计算，或减少同时向它提问的公式"
RATE_100 = ("大模型服务 {host} 说请求太频繁，要过 100 秒才再受理（服务的原话：{words}）：请过 100 秒再计算，或减少同时向它"
            "提问的公式")


def _gemini(message, delay):
    return Page(429, json.dumps([{"error": {"code": 429, "message": message, "status": "RESOURCE_EXHAUSTED", "details": [
        {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": delay}]}}]), "application/json")


@pytest.mark.parametrize("steps, kind, reason, words, asked", [
    (Reply(429, RATE_SHORT, code="rate_limit_exceeded", type="requests"), openai.RateLimitError, RATE, RATE_SHORT, 3),
    (Reply(429, RATE_WORDS, code="rate_limit_exceeded", type="requests"), openai.RateLimitError, RATE,
     RATE_WORDS[:299] + "…", 3),
    (Reply(429, "Add a payment method at https://example.test/account/billing to raise it.", code=None, type="tokens"),
     openai.RateLimitError, RATE, "Add a payment method at https://example.test/account/billing to raise it.", 3),
    (Reply(429, "You exceeded your current quota. Please try again in 20s.", code="insufficient_quota",
           type="insufficient_quota"), openai.RateLimitError, QUOTA,
     "You exceeded your current quota. Please try again in 20s.", 1),
    (Reply(429, "Request was rejected.", code=None, type=None, headers={"Retry-After": "100"}),
     openai.RateLimitError, RATE_100, "Request was rejected.", 1),
    (Reply(429, "You exceeded your current quota, please check your plan and billing details. For more information on "
                "this error, read the docs.", code=None, type=None, headers={"Retry-After": "100"}),
     openai.RateLimitError, QUOTA, "You exceeded your current quota, please check your plan and billing details. For "
                                   "more information on this error, read the docs.", 1),
    (Reply(429, "Your account org-x is suspended, please check your plan and billing details", code=None,
           type="exceeded_current_quota_error"), openai.RateLimitError, QUOTA,
     "Your account org-x is suspended, please check your plan and billing details", 1),
    (Reply(429, "Allocated quota exceeded, please increase your quota limit.", code="Throttling.AllocationQuota",
           type=None), openai.RateLimitError, RATE, "Allocated quota exceeded, please increase your quota limit.", 3),
    (Reply(429, "您的账户已欠费，请充值后重试。", code="1113", type=None), openai.RateLimitError, QUOTA,
     "您的账户已欠费，请充值后重试。", 1),
    (Reply(429, "您当前使用该API的并发数过高，请降低并发，或联系客服增加限额。", code="1302", type=None),
     openai.RateLimitError, RATE, "您当前使用该API的并发数过高，请降低并发，或联系客服增加限额。", 3),
    (Reply(400, "Your credit balance is too low to access the API. Please go to Plans & Billing to purchase credits.",
           code=None), openai.BadRequestError, QUOTA,
     "Your credit balance is too low to access the API. Please go to Plans & Billing to purchase credits.", 1),
    (Reply(400, "Access denied, please make sure your account is in good standing.", code="Arrearage",
           type="Arrearage"), openai.BadRequestError, QUOTA,
     "Access denied, please make sure your account is in good standing.", 1),
    (_gemini("You exceeded your current quota, please check your plan and billing details.", "100s"),
     openai.RateLimitError, QUOTA, "You exceeded your current quota, please check your plan and billing details.", 1),
    (_gemini("Resource has been exhausted.", "100s"),
     openai.RateLimitError, RATE_100, "Resource has been exhausted.", 1),
    # words of a quota with a short wait: not asked again (an account without credit stays without)
    (Reply(429, "You exceeded your current quota, please check your plan and billing details.", code=None, type=None,
           headers={"Retry-After": "1"}), openai.RateLimitError, QUOTA,
     "You exceeded your current quota, please check your plan and billing details.", 1),
    # a short wait asked each time, and refused after each
    (Reply(429, "Too many requests", code=None, type=None, headers={"Retry-After": "1"}), openai.RateLimitError,
     RATE_1, "Too many requests", 3),
    # Chinese words: something used up that asks for a later try (a pool, a bucket, the GPUs,
    # a limit per minute) is a rate limit, asked again; the account's words (its resource
    # pack, its free credit) with no such ask are a quota used up, never asked again; words of
    # a quota used up alone name no account; a type of a rate limit outweighs every word
    (Reply(429, "上游连接池耗尽，请稍后重试", code=None, type=None, headers={"Retry-After": "1"}),
     openai.RateLimitError, RATE_1, "上游连接池耗尽，请稍后重试", 3),
    (Reply(429, "当前令牌桶已耗尽，请稍后再试", code=None, type=None), openai.RateLimitError, RATE,
     "当前令牌桶已耗尽，请稍后再试", 3),
    (Reply(429, "模型资源耗尽（GPU 忙），请稍后再试", code=None, type=None), openai.RateLimitError, RATE,
     "模型资源耗尽（GPU 忙），请稍后再试", 3),
    (Reply(429, "每分钟的调用额度已用完，请稍后重试", code=None, type=None), openai.RateLimitError, RATE,
     "每分钟的调用额度已用完，请稍后重试", 3),
    (Reply(429, "免费额度已用完，请 1 分钟后重试", code=None, type=None), openai.RateLimitError, RATE,
     "免费额度已用完，请 1 分钟后重试", 3),
    (Reply(429, "配额已用尽", code=None, type=None), openai.RateLimitError, RATE, "配额已用尽", 3),
    (Reply(429, "您的资源包已用尽，请充值", code=None, type=None, headers={"Retry-After": "1"}),
     openai.RateLimitError, QUOTA, "您的资源包已用尽，请充值", 1),
    (Reply(429, "免费额度已用完", code=None, type=None, headers={"Retry-After": "1"}), openai.RateLimitError, QUOTA,
     "免费额度已用完", 1),
    (Reply(429, "您的套餐余额不足", code=None, type="rate_limit_error"), openai.RateLimitError, RATE,
     "您的套餐余额不足", 3),
], ids=["OpenAI, a rate limit that names the billing page", "the same past 300 characters", "a rate limit by its type", "a quota by its code",
        "a rate limit by its wait", "a quota by its words, with a long wait", "Moonshot, a quota by its type",
        "Alibaba, a limit per minute called a quota",
        "Zhipu, arrears", "Zhipu, too many at once", "credit balance too low, status 400", "Alibaba, arrears, status 400",
        "Gemini, a quota with a retry delay", "Gemini, a retry delay without words of a quota",
        "a quota by its words, with a short wait", "a rate limit by its words, after each short wait",
        "a pool used up, try later", "a bucket used up, try later", "GPUs busy, try later", "a limit per minute",
        "free credit, try in a minute", "a quota used up alone", "a resource pack, recharge", "free credit used up",
        "account words under a rate limit's type"])
def test_a_refusal_is_read_by_its_code_type_and_words_before_its_wait(server, ask, steps, kind, reason, words, asked):
    url, model = ask(steps)
    sent = len(server.requests)
    values, err = collect_until_error(t.llm(KEY, url, model, 0.5, "p"))
    assert isinstance(err, kind) and values == ["思考中..."], err
    assert str(err) == reason.format(host=f"127.0.0.1:{server.port}", settings=SETTINGS, words=words)
    assert len(server.requests) - sent == asked


# A service (or a proxy in front of it) that repeats the key it got: its words are quoted
# with the key masked, in the error and in the line the synchronous twin logs, also where
# the quote is cut (the key is masked before the cut, so no part of it is left).
LONG_KEY = "sk-proj-" + "Zq81xT0vB3nW" * 4
PROXY_PAGE = ("<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1><pre>POST /v1/chat/"
              "completions HTTP/1.1\r\nHost: upstream\r\nAuthorization: {authorization}\r\n</pre></body></html>")


@pytest.fixture(scope="module")
def open_server():
    """A service that takes any key."""
    s = LLMServer().start()
    yield s
    s.stop()


@pytest.mark.parametrize("steps, reason", [
    (Reply(401, "API key {key} has been disabled."),
     "大模型服务 {host} 不认这个密钥（服务的原话：API key *** has been disabled.）：请在{settings}核对“大模型密钥”"),
    (Page(502, PROXY_PAGE), "大模型服务 {host} 出错了（HTTP 502，服务的原话：502 Bad Gateway POST /v1/chat/completions "
                            "HTTP/1.1 Host: upstream Authorization: Bearer ***）：请稍后再试"),
    (Page(403, "invalid token {key}", "text/plain"),
     "大模型服务 {host} 不允许这个密钥使用模型 {model}（服务的原话：invalid token ***）：请在{settings}换用有权限的密钥"
     "或模型名"),
    (Reply(401, "x" * 280 + "{key}"), "大模型服务 {host} 不认这个密钥（服务的原话：" + "x" * 280 + "***）：请在{settings}"
                                      "核对“大模型密钥”"),
    (Page(200, json.dumps({"error": {"message": "key {key} is not allowed on this group"}}), "application/json"),
     "大模型服务 {host} 没有发来回答，只报告了出错（服务的原话：key *** is not allowed on this group）：请稍后再试，"
     "或在{settings}核对“模型名”和“大模型密钥”"),
    (Page(200, "token {key} expired", "text/plain"),
     "大模型服务 {host} 没有发来回答，只发来一段文字（服务的原话：token *** expired）：请稍后再试，或在{settings}核对"
     "“API地址”"),
    (Page(200, json.dumps({"error": {"message": "key {key} is not allowed on this group"}}), "text/event-stream"),
     "大模型服务 {host} 没有发来回答，只报告了出错（服务的原话：key *** is not allowed on this group）：请稍后再试，"
     "或在{settings}核对“模型名”和“大模型密钥”"),
    ([Raw(b'event: error\ndata: {"error": {"message": "key {key} is over its limit"}}\n\n')],
     "大模型服务 {host} 在回答途中报告出错（服务的原话：key *** is over its limit）：请重试，或稍后再试"),
], ids=["a refusal that names the key", "a proxy's page that shows the request's headers", "a text that names it",
        "the key where the quote is cut", "an error with status 200", "a text with status 200",
        "an error as one body named a stream", "an error event of the stream"])
def test_a_key_the_service_repeats_is_never_shown(open_server, steps, reason):
    model = f"echo-{len(open_server.scripts) + 1}"
    open_server.script(model, steps)
    values, err = collect_until_error(t.llm(LONG_KEY, open_server.base_url, model, 0.5, "p"))
    assert str(err) == reason.format(host=f"127.0.0.1:{open_server.port}", settings=SETTINGS, model=model)
    xloil.log.clear()
    with pytest.raises(RuntimeError) as info:
        t.llm_sync(LONG_KEY, open_server.base_url, model, 0.5, "p")
    logged = " ".join(xloil.log.texts())
    for said in (str(err), str(info.value), logged):
        assert LONG_KEY[:12] not in said and LONG_KEY[-12:] not in said, said


# An answer that breaks off after it began: never "cannot connect", and the values before
# the break are the ones given.
@pytest.mark.parametrize("steps, given, kind, reason", [
    (["part", DROP], ["part"], openai.APIConnectionError, "大模型服务 {host} 在回答途中断开了连接（回答还没有发完）：请重试"),
    (["一", "二", "三", DROP], ["一", "一二", "一二三"], openai.APIConnectionError,
     "大模型服务 {host} 在回答途中断开了连接（回答还没有发完）：请重试"),
    (["一", Raw(b"data: {oops\n\n"), "二"], ["一"], ValueError,
     "大模型服务 {host} 发来的回答中有一行读不懂（不是 JSON：'{{oops'）：这个地址也许不是 OpenAI 兼容的大模型服务，"
     "请在{settings}核对“API地址”，或稍后重试"),
    (["一", Raw(b'data: {"error": {"message": "The server had an error while processing your request."}}\n\n')],
     ["一"], openai.APIError,
     "大模型服务 {host} 在回答途中报告出错（服务的原话：The server had an error while processing your request.）："
     "请重试，或稍后再试"),
    # the service took the request, and then sent nothing
    ([NO_OPENING, DROP], None, openai.APIConnectionError,
     "大模型服务 {host} 接受了请求，却在发来回答前断开了连接（回答还没有发完）：请重试"),
    ([NO_OPENING, Pause(5)], None, openai.APITimeoutError,
     "大模型服务 {host} 接受了请求，但在限定时间内没有发来回答：请重试，或稍后再试"),
    # the opening chunk that names the role (or one with no choices) is no answer yet
    ([DROP], [], openai.APIConnectionError,
     "大模型服务 {host} 接受了请求，却在发来回答前断开了连接（回答还没有发完）：请重试"),
    ([Pause(5)], [], openai.APITimeoutError,
     "大模型服务 {host} 接受了请求，但在限定时间内没有发来回答：请重试，或稍后再试"),
    ([NO_CHOICES, "", Pause(5)], [""], openai.APITimeoutError,
     "大模型服务 {host} 接受了请求，但在限定时间内没有发来回答：请重试，或稍后再试"),
    # the model's reasoning is its answer begun
    ([{"reasoning_content": "想"}, Pause(5)], ["想"], openai.APITimeoutError,
     "大模型服务 {host} 回答到一半停了下来，在限定时间内没有再发来内容：请重试，或稍后再试"),
], ids=["cut after one chunk", "cut after three", "a line that is no JSON", "an error in the stream",
        "cut before the answer", "silent after the head", "cut after the opening chunk",
        "silent after the opening chunk", "silent after empty chunks", "silent after reasoning"])
def test_an_answer_broken_off_says_so(server, ask, monkeypatch, steps, given, kind, reason):
    monkeypatch.setenv("VANTOR_LLM_TIMEOUT", "2")  # short of the pauses, wide enough for what comes
    url, model = ask(steps)
    values, err = collect_until_error(t.llm(KEY, url, model, 0.5, "p"))
    assert values == (["思考中..."] if given is None else ["思考中...", "", *given]) and isinstance(err, kind), err
    assert str(err) == reason.format(host=f"127.0.0.1:{server.port}", settings=SETTINGS)


# Settings that cannot make a request: said before anything is sent, naming the field (a
# key is never shown; an address is, without a password written into it).
@pytest.mark.parametrize("key, url, reason", [
    ("sk-test\n", None, "大模型密钥的末尾有换行（第 8 个字符）"),
    ("sk-test\r\n", None, "大模型密钥的末尾有换行（第 8 个字符）"),
    ("sk-\ntest", None, "大模型密钥的中间有换行（第 4 个字符）"),
    (" sk-test", None, "大模型密钥的开头有空格或制表符（第 1 个字符）"),
    ("sk-te st", None, "大模型密钥的中间有空格或制表符（第 6 个字符）"),
    ("sk-test\u3000", None, "大模型密钥的末尾有空格或制表符（第 8 个字符）"),
    ("sk-测试", None, "大模型密钥的中间有全角字符、中文等非英文字符（第 4 个字符）"),
    ("sk-ｔest", None, "大模型密钥的中间有全角字符、中文等非英文字符（第 4 个字符）"),
    ("sk-\x00test", None, "大模型密钥的中间有控制字符（第 4 个字符）"),
    (KEY, "127.0.0.1:18733/v1", "大模型服务的地址 '127.0.0.1:18733/v1' 不是完整的网址（缺少开头的 http:// 或 https://）："
                                "请在{settings}把“API地址”写完整，例如 http://127.0.0.1:18733/v1"),
    (KEY, "localhost:18733", "大模型服务的地址 'localhost:18733' 不是完整的网址（缺少开头的 http:// 或 https://）："
                             "请在{settings}把“API地址”写完整，例如 http://localhost:18733"),
    (KEY, " http://127.0.0.1:18733/v1 ", "大模型服务的地址 ' http://127.0.0.1:18733/v1 ' 前面有空格：请在{settings}"
                                          "删去“API地址”前后的空格"),
    (KEY, "http://127.0.0.1:18733/v1\n", "大模型服务的地址 'http://127.0.0.1:18733/v1\\n' 的末尾有换行：请在{settings}"
                                          "重新填写“API地址”，只写网址本身"),
    (KEY, "ftp://me:secret@h.example/v1", "大模型服务的地址 'ftp://***@h.example/v1' 不是网页地址：请在{settings}把"
                                          "“API地址”写成以 http:// 或 https:// 开头的完整网址"),
    (KEY, "http://127.0.0.1:18733/v1 ", "大模型服务的地址 'http://127.0.0.1:18733/v1 ' 后面有空格：请在{settings}"
                                         "删去“API地址”前后的空格"),
    (KEY, "http://127.0.0.1:18733/v1\xa0", "大模型服务的地址 'http://127.0.0.1:18733/v1\\xa0' 后面有空格：请在{settings}"
                                             "删去“API地址”前后的空格"),
    (KEY, "http://127.0.0.1:18733/v1 /chat", "大模型服务的地址 'http://127.0.0.1:18733/v1 /chat' 中间有空格（第 26 个字符）："
                                              "请在{settings}删去“API地址”里的空格"),
    (KEY, "\ufeffhttp://127.0.0.1:18733/v1", "大模型服务的地址 '\\ufeffhttp://127.0.0.1:18733/v1' 的开头有看不见的字符"
                                              "（第 1 个字符，U+FEFF）：请在{settings}重新填写“API地址”，只写网址本身"),
    (KEY, "http://me:secret@127.0.0.1:18733/v1", "大模型服务的地址 'http://***@127.0.0.1:18733/v1' 里写有用户名和密码："
                                                 "请求会拿它去登录，而不发送“大模型密钥”，服务就不认这次请求；请在{settings}"
                                                 "把“API地址”改成不带用户名和密码的网址，例如 http://127.0.0.1:18733/v1"),
    (KEY, "HTTPS://secret@h.example#x@y", "大模型服务的地址 'HTTPS://***@h.example#x@y' 里写有用户名：请求会拿它去登录，"
                                          "而不发送“大模型密钥”，服务就不认这次请求；请在{settings}把“API地址”改成不带"
                                          "用户名的网址，例如 HTTPS://h.example#x@y"),
    # a password holding "/", "?" or "#" (which the standard reading takes for the end of the
    # host) or "@": the login runs to the last "@", nothing of it shown
    *[(KEY, f"{scheme}://alice:pa55{c}secretword@h.example:8/v1",
       f"大模型服务的地址 '{scheme}://***@h.example:8/v1' 里写有用户名和密码：请求会拿它去登录，而不发送“大模型密钥”，服务"
       f"就不认这次请求；请在{{settings}}把“API地址”改成不带用户名和密码的网址，例如 {scheme}://h.example:8/v1")
      for scheme, c in (("http", "/"), ("https", "?"), ("http", "#"), ("https", "@"), ("http", "/@/"))],
    # an "@" in the path too: the login ends at the "@" a host follows, the host is kept
    *[(KEY, f"http://{login}@h.example:8/v1/@x",
       "大模型服务的地址 'http://***@h.example:8/v1/@x' 里写有用户名和密码：请求会拿它去登录，而不发送“大模型密钥”，服务"
       "就不认这次请求；请在{settings}把“API地址”改成不带用户名和密码的网址，例如 http://h.example:8/v1/@x")
      for login in ("me:secret", "alice:pa55@secretword", "alice:pa55/secret@word")],
    (KEY, "http://tok/secret@h.example/v1", "大模型服务的地址 'http://***@h.example/v1' 里写有用户名：请求会拿它去登录，"
                                            "而不发送“大模型密钥”，服务就不认这次请求；请在{settings}把“API地址”改成不带"
                                            "用户名的网址，例如 http://h.example/v1"),
    (KEY, "alice:pa55/secretword@h.example/v1", "大模型服务的地址 '***@h.example/v1' 不是完整的网址（缺少开头的 http:// "
                                                "或 https://）：请在{settings}把“API地址”写完整，例如 http://***@h.example/v1"),
    # typed with a Chinese input method's full-width forms or its full stop
    (KEY, "ｈｔｔｐ：//127.0.0.1:18733/v1", "大模型服务的地址 'ｈｔｔｐ：//127.0.0.1:18733/v1' 的开头有全角字符“ｈ”（第 1 个字符）："
                                        "请在{settings}把“API地址”改用半角（英文）字符书写，例如 http://127.0.0.1:18733/v1"),
    (KEY, "https：//me:secret@h。example/v1", "大模型服务的地址 '***@h。example/v1' 的中间有全角字符“：”（第 6 个字符）："
                                           "请在{settings}把“API地址”改用半角（英文）字符书写，例如 https://***@h.example/v1"),
], ids=["key, line break at its end", "key, CR LF", "key, line break inside", "key, blank first", "key, blank inside", "key, full-width blank",
        "key, Chinese", "key, full-width letter", "key, NUL", "address without scheme", "host and port only", "address with blanks", "address, line break",
        "address of another scheme", "address, blank after it", "address, no-break space after it",
        "address, blank inside", "address, byte order mark", "address with a password", "address with a user name",
        "a password holding /", "a password holding ?", "a password holding #", "a password holding @",
        "a password holding / and @", "a login and an @ in the path", "a password holding @, an @ in the path",
        "a password holding / and @, an @ in the path", "a user name holding /", "a password holding /, no scheme",
        "address, full-width scheme", "address, full-width colon and full stop, with a password"])
def test_settings_that_cannot_make_a_request_are_named(server, key, url, reason):
    sent = len(server.requests)
    url = server.base_url if url is None else url
    for gen in (t.llm(key, url, "m", 0.5, "p"), t.llmEx(key, url, "m", "p", "s", False, 0.5),
                t.llmGen(key, url, "m", "p", "", 3, "s")):
        values, err = collect_until_error(gen)
        assert values == [] and type(err) is ValueError and str(err).startswith(reason.format(settings=SETTINGS)), err
        if key != KEY:
            assert str(err).endswith(f"请在{SETTINGS}重新填写“大模型密钥”（复制密钥时常会带上末尾的换行或空格）")
            assert "sk-" not in str(err)
    assert len(server.requests) == sent
    assert "secret" not in str(err)


def test_a_password_in_the_address_is_never_shown():
    port = closed_port()
    values, err = collect_until_error(t.llm(KEY, f"http://me:secret@127.0.0.1:{port}/v1", "m", 0.5, "p"))
    assert values == [] and type(err) is ValueError
    assert str(err).startswith("大模型服务的地址 'http://***@127.0.0.1:") and "secret" not in str(err)
    with pytest.raises(RuntimeError) as info:
        t.llm_sync(KEY, f"http://me:secret@127.0.0.1:{port}/v1", "m", 0.5, "p")
    assert "里写有用户名和密码" in str(info.value) and "secret" not in str(info.value)


# ---- llm_sync --------------------------------------------------------------------------------------

def test_sync_twin_returns_the_answer_even_when_it_mentions_errors(ask):
    url, model = ask(["An Error ", "or an Exception ", "is just text"])
    xloil.log.clear()
    assert t.llm_sync(KEY, url, model, 0.5, "p") == "An Error or an Exception is just text"
    assert xloil.log.texts() == ["LLM 同步调用成功"]


def test_sync_twin_failures(server):
    xloil.log.clear()
    with pytest.raises(RuntimeError) as info:
        t.llm_sync("wrong-key", server.base_url, "any", 0.5, "p")
    assert str(info.value).startswith("LLM 调用异常: ")
    assert "Incorrect API key" in str(info.value)
    assert isinstance(info.value.__cause__, openai.AuthenticationError)
    assert xloil.log.texts()[0].startswith("LLM 调用过程中发生异常: ")

    async def inside_a_loop():
        return t.llm_sync(KEY, server.base_url, "any", 0.5, "p")
    with pytest.raises(RuntimeError) as info:
        asyncio.run(inside_a_loop())
    assert str(info.value).startswith("LLM 调用异常: ")


def test_sync_twin_from_a_worker_thread(ask):
    url, model = ask(["用十个字", "以内回答"])
    out = {}

    def work():
        try:
            out["answer"] = t.llm_sync(api_key=KEY, base_url=url, model=model, temperature=0.5,
                                       prompt="用10个字以内告诉我你是谁", system_content="", is_show_reasoning=False)
        except Exception as e:  # pragma: no cover - reported below
            out["error"] = e
    th = threading.Thread(target=work, daemon=True)
    th.start()
    th.join(30)
    assert out == {"answer": "用十个字以内回答"}


# ---- llmEx and llmGen --------------------------------------------------------------------------------

def test_llmEx_cuts_the_answer_into_rows(server, ask):
    url, model = ask(["<think>r</think>a ", "### b###c", "###"])
    values = collect(t.llmEx(KEY, url, model, "输入", "示例", True, "warm"))
    assert values[0] == "思考中..."
    assert values[1] == [[""]]
    assert values[-1] == [["<think>r</think>a "], [" b"], ["c"], [""]]
    assert server.requests[-1]["temperature"] == "warm"  # passed unchanged


@pytest.mark.parametrize("num, steps, expected", [
    (3, ["一###二"], [["一"], ["二"], [""]]),
    (3, [" 一 ###二###三###四"], [["一"], ["二"], ["三"]]),
    (0, ["一###二"], []),
    (-1, ["一###二###三"], [["一"], ["二"]]),
    (-(2**70), ["一###二###三"], []),
])
def test_llmGen_rows(ask, num, steps, expected):
    url, model = ask(steps)
    assert collect(t.llmGen(KEY, url, model, "p", "", num, "s"))[-1] == expected


def test_llmGen_count_beyond_the_sheet_pads_to_its_last_row(ask):
    url, model = ask(["一###二"])
    rows = collect(t.llmGen(KEY, url, model, "p", "", 2**70, "s"))[-1]
    assert rows[:3] == [["一"], ["二"], [""]] and len(rows) == 1048576


def test_llmGen_grows_a_separator_and_skips_empty_chunks(server, ask):
    url, model = ask(["甲##", "#乙", {"content": ""}])
    values = collect(t.llmGen(KEY, url, model, "p", "ignored", 3, "s"))
    assert values == ["思考中...", [["甲##"], [""], [""]], [["甲"], ["乙"], [""]]]
    assert server.requests[-1]["temperature"] == 0.7
    assert server.requests[-1]["messages"] == [{"role": "system", "content": "s"}, {"role": "user", "content": "p"}]


# ---- concurrency ------------------------------------------------------------------------------------

def test_slow_stream_leaves_the_loop_free(ask):
    """While the slow answer waits for its next chunk, the loop is free: the service holds
    that chunk back until the loop has ticked on and the other cell's answer has run to its
    end meanwhile. A reader that held the loop would never see the chunk (the test's own
    bound then lets it go, and the test fails)."""
    free = threading.Event()
    url, model = ask(["a", Hold(free), "b", Pause(0.4), "c"])
    url2, model2 = ask(["x", Pause(0.2), "y", Pause(0.2), "z"])
    ticks = []
    seen = []
    told = []  # by the loop itself, not by the bound

    async def ticker(stop):
        while not stop.is_set():
            ticks.append(time.perf_counter())
            after_a = next((n for tag, v, n in seen if tag == "slow" and v == "a"), None)
            other_done = ("other", [["xyz"]]) in [(tag, v) for tag, v, _ in seen]
            if not free.is_set() and after_a is not None and other_done and len(ticks) - after_a >= 10:
                told.append(True)
                free.set()
            await asyncio.sleep(0.01)

    async def main():
        stop = asyncio.Event()
        tick = asyncio.ensure_future(ticker(stop))

        async def follow(gen, tag):
            async for v in gen:
                seen.append((tag, v, len(ticks)))
        await asyncio.gather(follow(t.llm(KEY, url, model, 0.5, "p"), "slow"),
                             follow(t.llmEx(KEY, url2, model2, "p", "s", False, 0.5), "other"))
        stop.set()
        await tick

    bound = threading.Timer(60, free.set)
    bound.start()
    try:
        asyncio.run(main())
    finally:
        bound.cancel()
    slow = [(v, n) for tag, v, n in seen if tag == "slow"]
    assert [v for v, _ in slow][-1] == "abc"
    assert [v for tag, v, _ in seen if tag == "other"][-1] == [["xyz"]]
    # the other cell ran to its end and the loop kept ticking while the slow answer waited
    assert told, seen
    order = [(tag, v) for tag, v, _ in seen]
    assert order.index(("other", [["xyz"]])) < order.index(("slow", "ab")), order
    after_a = next(n for v, n in slow if v == "a")
    after_b = next(n for v, n in slow if v == "ab")
    assert after_b - after_a >= 10


def test_closing_early_stops_reading(ask):
    url, model = ask(["a", Pause(0.2), "b", Pause(1), "never"])

    async def main():
        gen = t.llm(KEY, url, model, 0.5, "p")
        got = []
        async for v in gen:
            got.append(v)
            if v == "ab":
                break
        await gen.aclose()
        return got
    assert asyncio.run(main())[-1] == "ab"
    assert wait_readers_gone()


# A cell stopped before its request left sends nothing: the service's secure handshake
# stalls (a busy service), so the reader has connected but not sent when the cell's task is
# cancelled; the handshake then goes on, and nothing more comes over that connection (the
# reader hung up at the stop and ended at once).
def test_a_call_stopped_before_its_request_left_sends_nothing(monkeypatch):
    with LLMServer(key=KEY, tls=True, held=True) as s:
        monkeypatch.setenv("SSL_CERT_FILE", s.ca_file)

        async def main():
            gen = t.llm(KEY, s.base_url, "m", 0.5, "p")
            assert await gen.__anext__() == "思考中..."
            step = asyncio.ensure_future(gen.__anext__())
            deadline = time.time() + 10
            while not (s.door and s.door[0]["received"]) and time.time() < deadline:  # its handshake begun
                await asyncio.sleep(0.02)
            assert s.door and s.door[0]["received"], s.door
            step.cancel()
            with pytest.raises(asyncio.CancelledError):
                await step
            await gen.aclose()
        asyncio.run(main())
        assert wait_readers_gone(lambda: s.door[0]["ended"]), s.door
        s.open_door()
        assert s.requests == []
        # the door passes a later cell's request on (what the stopped one would have sent)
        assert collect(t.llm(KEY, s.base_url, "m", 0.5, "p"))[-1] == "回答：p" and len(s.requests) == 1


# A cell stopped while its answer trickles in hangs up at once, however it is stopped: the
# service sees it hang up while it pauses before the next piece, and the reader ends.
@pytest.mark.parametrize("stop", ["task cancelled", "generator closed", "generator dropped"])
def test_a_call_stopped_half_way_hangs_up_at_once(server, ask, stop):
    url, model = ask(["一", Pause(30), "二"])
    sent = len(server.requests)

    async def main():
        gen = t.llm(KEY, url, model, 0.5, "p")
        got = []
        async for v in gen:
            got.append(v)
            if v == "一":
                break
        if stop == "task cancelled":  # waiting for the next piece
            step = asyncio.ensure_future(gen.__anext__())
            await asyncio.sleep(0.05)
            step.cancel()
            with pytest.raises(asyncio.CancelledError):
                await step
        elif stop == "generator closed":
            await gen.aclose()
        else:
            del gen
            gc.collect()
        return got
    assert asyncio.run(main())[-1] == "一"
    assert wait_readers_gone(lambda: model in server.hang_ups)
    assert len(server.requests) == sent + 1


# One body where the answer's stream should be: said, with its words, or taken as the
# whole answer of a service that does not stream (never an empty answer that looks computed).
JSON = "application/json"
SSE_AS_JSON = "".join(f"data: {json.dumps(c)}\n\n" for c in (
    {"choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]},
    {"choices": [{"index": 0, "delta": {"content": "流式"}}]},
    {"choices": [{"index": 0, "delta": {"content": "回答"}}]})) + "data: [DONE]\n\n"


@pytest.mark.parametrize("page, values, reason", [
    (Page(200, json.dumps({"error": {"message": "当前分组上游负载已饱和，请稍后再试", "type": "new_api_error"}}), JSON),
     None, "大模型服务 {host} 没有发来回答，只报告了出错（服务的原话：当前分组上游负载已饱和，请稍后再试）：请稍后再试，"
           "或在{settings}核对“模型名”和“大模型密钥”"),
    (Page(200, json.dumps({"error": {"message": "请求配额超限，请稍后重试", "type": "rate_limit_error"}}), JSON),
     None, "大模型服务 {host} 没有发来回答，只报告了出错（服务的原话：请求配额超限，请稍后重试）：请稍后再试，"
           "或在{settings}核对“模型名”和“大模型密钥”"),
    (Page(200, json.dumps({"error": {"message": "免费额度已用完"}}), JSON),
     None, QUOTA.replace("{words}", "免费额度已用完")),
    (Page(200, json.dumps({"error": "upstream timeout"}), JSON),
     None, "大模型服务 {host} 没有发来回答，只报告了出错（服务的原话：upstream timeout）：请稍后再试，"
           "或在{settings}核对“模型名”和“大模型密钥”"),
    (Page(200, json.dumps({"error": {"code": 500, "details": []}}), JSON),
     None, "大模型服务 {host} 没有发来回答，只报告了出错（服务没有附上说明）：请稍后再试，"
           "或在{settings}核对“模型名”和“大模型密钥”"),
    (Page(200, json.dumps({"error": {"code": 500, "msg": "上游超时"}}), JSON),
     None, "大模型服务 {host} 没有发来回答，只报告了出错（服务的原话：上游超时）：请稍后再试，"
           "或在{settings}核对“模型名”和“大模型密钥”"),
    (Page(200, json.dumps({"detail": "ok"}), JSON),
     None, "大模型服务 {host} 发来的不是回答（它发来的是：'{{\"detail\": \"ok\"}}'）：这个地址也许不是 OpenAI 兼容的"
           "大模型服务，请在{settings}核对“API地址”"),
    (Page(200, "<html><body><p>Welcome to nginx!</p></body></html>"),
     None, "大模型服务 {host} 发来的是一个网页，不是大模型的回答（网页上写着：Welcome to nginx!）：这个地址也许不是大模型"
           "服务的 API 地址，请在{settings}核对“API地址”（OpenAI 兼容的服务多以 /v1 结尾）"),
    (Page(200, json.dumps({"choices": [{"index": 0, "message": {"role": "assistant", "content": " 整段###回答 ",
                                                                "reasoning_content": "想"}}]}), JSON),
     {"llm": "整段###回答", "llmEx": [[" 整段"], ["回答 "]], "llmGen": [["整段"], ["回答"], [""]]}, None),
    (Page(200, json.dumps({"choices": [{"index": 0, "message": {"role": "assistant", "content": ""},
                                        "finish_reason": "content_filter"}]}), JSON),
     None, "大模型服务 {host} 没有发来回答（被服务的内容过滤拦下了）：请修改提问后重试"),
    (Page(200, SSE_AS_JSON, JSON), {"llm": "流式回答", "llmEx": [["流式回答"]], "llmGen": [["流式回答"], [""], [""]]},
     None),
    (Page(200, SSE_AS_JSON, "text/plain"),
     {"llm": "流式回答", "llmEx": [["流式回答"]], "llmGen": [["流式回答"], [""], [""]]}, None),
    (Page(200, "Service temporarily unavailable", "text/plain"),
     None, "大模型服务 {host} 没有发来回答，只发来一段文字（服务的原话：Service temporarily unavailable）：请稍后再试，"
           "或在{settings}核对“API地址”"),
    (Page(200, "", "text/plain"),
     None, "大模型服务 {host} 没有发来回答（它发来的内容是空的）：请稍后再试，或在{settings}核对“API地址”"),
], ids=["an error with status 200", "a rate limit's type over words of a quota", "free credit used up",
        "an error as a text", "an error without words", "an error with a msg",
        "JSON of another kind", "a web page", "a whole answer", "a whole answer filtered",
        "a stream sent as JSON", "a stream sent as plain text", "a plain text", "nothing"])
def test_one_body_in_place_of_the_stream(server, ask, page, values, reason):
    url, model = ask(page)
    for name, gen in (("llm", t.llm(KEY, url, model, 0.5, "p", "", False)),
                      ("llmEx", t.llmEx(KEY, url, model, "p", "s", False, 0.5)),
                      ("llmGen", t.llmGen(KEY, url, model, "p", "", 3, "s"))):
        if reason is None:
            assert collect(gen)[-1] == values[name], name
        else:
            got, err = collect_until_error(gen)
            assert type(err) is ValueError and str(err) == reason.format(host=f"127.0.0.1:{server.port}",
                                                                          settings=SETTINGS), (name, err)


def _event(content, end=b"\n\n", space=b" "):
    return b"data:" + space + json.dumps({"choices": [{"index": 0, "delta": {"content": content}}]}).encode() + end


WHOLE_ANSWER = {"id": "chatcmpl-1", "object": "chat.completion", "model": "m",
                "choices": [{"index": 0, "message": {"role": "assistant", "content": "整段回答"},
                             "finish_reason": "stop"}]}
SPLIT = b'data: {"choices": [{"index": 0, "delta": {"content": "\xe5\x88\x86\ndata: \xe4\xb8\xa4\xe8\xa1\x8c"}}]}\n\n'


# The stream in the forms services send it: each is read as the answer it carries (or
# the failure it reports, in the service's words), never said as "no answer".
@pytest.mark.parametrize("steps, answer", [
    (Page(200, json.dumps(WHOLE_ANSWER), "text/event-stream"), "整段回答"),
    (Page(200, "\r\n" + json.dumps(WHOLE_ANSWER, indent=2, ensure_ascii=False), "text/event-stream"),
     "整段回答"),
    ([NO_OPENING, Raw(_event("无", space=b"")), Raw(_event("空格", space=b""))], "无空格"),
    ([Raw(_event("回车", end=b"\r\n\r\n")), Raw(_event("换行", end=b"\r\n\r\n"))], "回车换行"),
    ([Raw(_event("旧式", end=b"\r\r")), "回车"], "旧式回车"),
    ([Raw(SPLIT)], "分两行"),
    ([Raw(b'data: {"choices": [{"index": 0,\ndata:  "delta": {"content": "\xe6\x8b\x86\xe8\xa1\x8c"}}]}\n\n')],
     "拆行"),
    (["一", "二", END], "一二"),
    ([NO_OPENING, Raw(_event("没有空行", end=b"")), END], "没有空行"),
    ([Raw(b": keep-alive\n\nevent: ping\ndata: still here\n\n"), "答"], "答"),
    ([Raw(b'data: ' + json.dumps({"choices": [{"index": 0, "message": {"content": "一个事件"}}]}).encode() + b"\n\n")],
     "一个事件"),
], ids=["a whole answer named a stream", "a whole answer spread over lines", "no blank after the colon",
        "CR LF line ends", "CR line ends", "a text cut over two data lines", "a JSON cut between its parts",
        "no [DONE]", "no [DONE] nor blank line", "a comment and a ping", "a whole answer as one event"])
def test_the_stream_is_read_in_the_forms_services_send_it(ask, steps, answer):
    url, model = ask(steps)
    assert collect(t.llm(KEY, url, model, 0.5, "p"))[-1] == answer
    assert t.llm_sync(KEY, url, model, 0.5, "p") == answer


@pytest.mark.parametrize("steps, given, reason", [
    ([Raw(b"event: error\ndata: upstream timeout\n\n")], [],
     "大模型服务 {host} 在回答途中报告出错（服务的原话：upstream timeout）：请重试，或稍后再试"),
    (["一", Raw(b'event: error\r\ndata: {"message": "overloaded, key SK-TEST refused"}\r\n\r\n')], ["一"],
     "大模型服务 {host} 在回答途中报告出错（服务的原话：overloaded, key *** refused）：请重试，或稍后再试"),
    ([NO_OPENING, Raw(b"data:{oops"), END], None,
     "大模型服务 {host} 发来的回答中有一行读不懂（不是 JSON：'{{oops'）：这个地址也许不是 OpenAI 兼容的大模型服务，"
     "请在{settings}核对“API地址”，或稍后重试"),
    # read as a refusal is: by its type first, then its words (a later try asked outweighs
    # words of a quota; an account's words alone say its credit is used up)
    ([Raw('data: {"error": {"message": "请求配额超限，请稍后重试", "type": "rate_limit_error"}}\n\n'.encode())], [],
     "大模型服务 {host} 在回答途中报告出错（服务的原话：请求配额超限，请稍后重试）：请重试，或稍后再试"),
    ([Raw('data: {"error": {"message": "当前令牌桶已耗尽，请稍后再试"}}\n\n'.encode())], [],
     "大模型服务 {host} 在回答途中报告出错（服务的原话：当前令牌桶已耗尽，请稍后再试）：请重试，或稍后再试"),
    ([Raw(b'data: {"error": {"message": "Request was rejected.", "type": "insufficient_quota"}}\n\n')], [],
     QUOTA.replace("{words}", "Request was rejected.")),
    ([Raw('data: {"error": {"message": "您的资源包已用尽，请充值"}}\n\n'.encode())], [],
     QUOTA.replace("{words}", "您的资源包已用尽，请充值")),
], ids=["an error event in words", "an error event in JSON, the key in upper case", "a last line cut short",
        "a rate limit's type over words of a quota", "a bucket used up, try later", "a quota by its type",
        "a resource pack used up"])
def test_an_error_the_stream_reports_is_said_in_its_words(server, ask, steps, given, reason):
    url, model = ask(steps)
    values, err = collect_until_error(t.llm(KEY, url, model, 0.5, "p"))
    assert values == (["思考中..."] if given is None else ["思考中...", "", *given]), values
    assert str(err) == reason.format(host=f"127.0.0.1:{server.port}", settings=SETTINGS)


def test_closing_while_a_busy_service_is_waited_for_stops_at_once(server, ask):
    # the service asks for 15 s, which a cell waits: a cell closed meanwhile neither waits
    # them out nor asks again
    url, model = ask(Reply(429, "Too many requests", headers={"Retry-After": "15"}))
    sent = len(server.requests)

    async def main():
        gen = t.llm(KEY, url, model, 0.5, "p")
        assert await gen.__anext__() == "思考中..."
        step = asyncio.ensure_future(gen.__anext__())
        deadline = time.time() + 10
        while len(server.requests) == sent and time.time() < deadline:
            await asyncio.sleep(0.02)
        step.cancel()
        with pytest.raises(asyncio.CancelledError):
            await step
        await gen.aclose()
    asyncio.run(main())
    assert wait_readers_gone()
    assert len(server.requests) == sent + 1
