"""Calls each public entry point of kelvex while CPython's allocator fails
from the Nth allocation on (_testcapi.set_nomemory), for N from 0 up to the
first N at which the call gets through (or a bound).

Run as a child process by tests/test_nomemory.py, so that the failing
allocator touches nothing but this interpreter: `python nomemory_driver.py
HTTP_URL WS_URL MAX_N ROUNDS`. Prints one JSON line: the number of injected
failures that ended in MemoryError, the calls that got through, the faults
(any other exception, or an object unusable afterwards) and the count of
live objects after each round (for the leak check).
"""

import asyncio
import functools
import gc
import json
import select
import sys
import time
import traceback

import _testcapi

import kelvex

HTTP = WS = BODY_URL = None  # set by main() from the command line
MAX_N = ROUNDS = 0
LETTERS = b"abcdefghijklmnopqrstuvwxyz"
BODY = bytes(LETTERS[i % 26] for i in range(4096))


def fetch(c):
    """A plain transfer on `c`, whose body must be the server's."""
    got = []
    c.setopt(kelvex.URL, BODY_URL)
    c.setopt(kelvex.HTTPGET, 1)
    c.setopt(kelvex.WRITEFUNCTION, got.append)
    c.perform()
    assert b"".join(got) == BODY
    assert c.getinfo(kelvex.RESPONSE_CODE) == 200


def new_curl():
    c = kelvex.Curl()
    c.setopt(kelvex.TIMEOUT_MS, 10_000)
    return c


def usable_curl(ctx):
    fetch(ctx["c"] if "c" in ctx else ctx.setdefault("c", new_curl()))


def close_all(ctx):
    for value in ctx.values():
        close = getattr(value, "close", None)
        if close is not None:
            close()


# -- the entry points ---------------------------------------------------------
#
# Only the call under test runs while allocations fail: each entry point's
# setup builds the callable and its arguments beforehand, and the callables
# that libcurl's callbacks call are built-in methods. Python code run while
# allocations fail can break the interpreter itself (CPython 3.13 returns
# wrong values from functions after a failed allocation in its evaluation
# loop, without this module), which would hide what this module does.
#
# name -> (setup(ctx) -> (function, args), check(ctx)); the check runs
# afterwards with memory back and must find the objects usable.


def curl_call(method, *args, fetched=True):
    def setup(ctx):
        c = ctx["c"] = new_curl()
        if fetched:
            fetch(c)
        return getattr(c, method), args
    return setup


def perform_callables_setup(ctx):
    c = ctx["c"] = new_curl()
    ctx["got"], ctx["headers"] = [], []
    c.setopt(kelvex.URL, BODY_URL)
    c.setopt(kelvex.WRITEFUNCTION, ctx["got"].append)
    c.setopt(kelvex.HEADERFUNCTION, ctx["headers"].append)
    c.setopt(kelvex.XFERINFOFUNCTION, min)  # 0 while nothing is uploaded
    c.setopt(kelvex.NOPROGRESS, 0)
    return c.perform, ()


def perform_rb_setup(ctx):
    c = ctx["c"] = new_curl()
    c.setopt(kelvex.URL, BODY_URL)
    return c.perform_rb, ()


def multi_setup(ctx):
    m = ctx["m"] = kelvex.CurlMulti()
    c = ctx["c"] = new_curl()
    ctx["got"] = []
    c.setopt(kelvex.URL, BODY_URL)
    c.setopt(kelvex.WRITEFUNCTION, ctx["got"].append)
    m.add_handle(c)
    return m.perform, ()


def multi_info_setup(ctx):
    multi_setup(ctx)
    m = ctx["m"]
    end = time.monotonic() + 10
    while m.perform()[1] and time.monotonic() < end:
        m.select(0.5)
    return m.info_read, ()


def multi_check(ctx):
    """The multi handle finishes its transfer (whatever the failed call
    left undone), and takes a new one."""
    m, c = ctx["m"], ctx["c"]
    end = time.monotonic() + 10
    while m.perform()[1] and time.monotonic() < end:
        m.select(0.5)
    m.info_read()
    m.remove_handle(c)
    got = []
    c.setopt(kelvex.WRITEFUNCTION, got.append)
    m.add_handle(c)
    while m.perform()[1] and time.monotonic() < end:
        m.select(0.5)
    _, ok, failed = m.info_read()
    assert (ok, failed) == ([c], []), (ok, failed)
    m.remove_handle(c)
    assert b"".join(got) == BODY


def share_setup(option, data, attach=False):
    def setup(ctx):
        s = ctx["s"] = kelvex.CurlShare()
        ctx["c"] = new_curl()
        if attach:
            return ctx["c"].setopt, (kelvex.SHARE, s)
        return s.setopt, (option, data)
    return setup


def share_check(ctx):
    c = ctx["c"]
    c.unsetopt(kelvex.SHARE)
    ctx["s"].setopt(kelvex.SH_SHARE, kelvex.LOCK_DATA_COOKIE)
    c.setopt(kelvex.SHARE, ctx["s"])
    fetch(c)


def mime_setup(method, *args, **kwargs):
    def setup(ctx):
        c = ctx["c"] = new_curl()
        mime = ctx["mime"] = kelvex.CurlMime(c)
        part = ctx["part"] = mime.addpart()
        target = {"mime": mime, "part": part, "curl": c}[method[0]]
        call = getattr(target, method[1])
        if kwargs:
            return functools.partial(call, *args, **kwargs), ()
        return call, tuple(mime if a == "MIME" else a for a in args)
    return setup


def mime_check(ctx):
    c = ctx["c"]
    fresh = kelvex.CurlMime(c)
    fresh.add_field("a", "b")
    c.setopt(kelvex.MIMEPOST, fresh)
    c.setopt(kelvex.URL, f"{HTTP}/post")
    assert b'"a": "b"' in c.perform_rb()
    ctx["mime"].add_field("again", "x")
    fresh.close()


def ws_setup(method, *args):
    def setup(ctx):
        c = ctx["c"] = new_curl()
        c.setopt(kelvex.URL, WS)
        c.setopt(kelvex.CONNECT_ONLY, 2)
        c.perform()
        time.sleep(0.005)  # the peer's first frames are on their way
        return getattr(c, method), args
    return setup


def ws_check(ctx):
    c = ctx["c"]
    c.ws_send(b"payload" * 4)
    end = time.monotonic() + 5
    while time.monotonic() < end:
        try:
            c.ws_recv(64)
            return
        except BlockingIOError:
            select.select([c.getinfo(kelvex.ACTIVESOCKET)], [], [], 0.2)
    raise AssertionError("no frame")


def constructor(kind):
    def setup(ctx):
        return kind, ()
    return setup


def fresh_curl_works(ctx):
    c = ctx.get("result") or ctx.setdefault("c", new_curl())
    c.setopt(kelvex.TIMEOUT_MS, 10_000)
    fetch(c)


# -- CurlUrl ------------------------------------------------------------------

FULL_URL = "https://user:secret@example.com:8443/a/./b/../c?x=1&y=2#frag"


def url_setup(method, *args):
    def setup(ctx):
        u = ctx["u"] = kelvex.CurlUrl(FULL_URL)
        return getattr(u, method), args
    return setup


def url_check(ctx):
    """The URL is whole: a failed set left the old value, a failed get or
    copy nothing at all."""
    for u in (ctx["u"], ctx.get("result")):
        if isinstance(u, kelvex.CurlUrl):
            assert u.get(kelvex.UPART_HOST) == "example.com"
            u.set(kelvex.UPART_QUERY, "z=9")
            assert u.get(kelvex.UPART_QUERY) == "z=9"
            assert u.get(kelvex.UPART_URL).startswith("https://user:secret@example.com:8443/")


# -- EventCore, its futures and coroutines -----------------------------------


def core_drain(core):
    """Processes the core until no transfer is left; {curl: result} of
    those added without a waiter."""
    results = {}
    end = time.monotonic() + 10
    while len(core) and time.monotonic() < end:
        results.update(core.process(0.5))
    assert len(core) == 0
    return results


def core_context(ctx, body=False):
    """A core over a fresh multi and a handle set up for a transfer; the
    core comes first in `ctx`, so that close_all closes it before its
    multi."""
    multi = kelvex.CurlMulti()
    core = ctx["core"] = kelvex.EventCore(multi)
    ctx["m"] = multi
    c = ctx["c"] = new_curl()
    ctx["got"] = []
    c.setopt(kelvex.URL, BODY_URL)
    c.setopt(kelvex.WRITEFUNCTION, ctx["got"].append)
    return core, c


def core_setup(method, *args, add=False, loop=False, future=False):
    """core.<method>(*args), "C" standing for the handle and "L" for the
    loop; with `add` the transfer is in flight beforehand, with `future`
    through a future, whose method is then the one called."""
    def setup(ctx):
        core, c = core_context(ctx)
        if loop or future:
            ctx["loop"] = asyncio.new_event_loop()
        if add:
            core.add(c)
        target = core
        if future:
            target = ctx["future"] = core.future(c, ctx["loop"])
            ctx["future"].add_done_callback(ctx["got"].append)
        given = tuple(c if a == "C" else ctx.get("loop") if a == "L" else a for a in args)
        return getattr(target, method), given
    return setup


def core_check(ctx):
    """Whatever the failed call left in flight ends; the core then runs a
    new transfer of the handle to its end."""
    core, c = ctx["core"], ctx["c"]
    result = ctx.get("result")
    if hasattr(result, "send"):  # a TransferRun: started by its first step
        try:
            result.send(None)
        except BaseException:  # noqa: BLE001 - the run's own failure
            pass
    elif callable(result) and type(result).__name__ == "TransferPerformer":
        result(c).close()
    core_drain(core)
    core.remove(c)
    got = []
    c.setopt(kelvex.WRITEFUNCTION, got.append)
    core.add(c)
    assert core_drain(core) == {c: None}
    assert b"".join(got) == BODY


def core_new_check(ctx):
    """A core the failure did not make is not left claiming the multi."""
    core = ctx.get("result")
    if not isinstance(core, kelvex.EventCore):
        core = ctx["core"] = kelvex.EventCore(ctx["m"])
    c = ctx["c"] = new_curl()
    c.setopt(kelvex.URL, BODY_URL)
    core.add(c, None, True)
    assert core_drain(core) == {c: BODY}
    core.close()


def push_check(ctx):
    ctx["m"].setopt(kelvex.M_PUSHFUNCTION, None)
    multi_check(ctx)


ENTRY_POINTS = {
    "Curl()": (constructor(kelvex.Curl), fresh_curl_works),
    "CurlMulti()": (constructor(kelvex.CurlMulti), lambda ctx: None),
    "CurlShare()": (constructor(kelvex.CurlShare), lambda ctx: None),
    "setopt-int": (curl_call("setopt", kelvex.MAXREDIRS, 5), usable_curl),
    "setopt-str": (curl_call("setopt", kelvex.USERAGENT, "agent x" * 3), usable_curl),
    "setopt-bytes": (curl_call("setopt", kelvex.USERAGENT, b"agent" * 3), usable_curl),
    "setopt-postfields": (curl_call("setopt", kelvex.POSTFIELDS, b"a=1&b=2" * 5), usable_curl),
    "setopt-list": (curl_call("setopt", kelvex.HTTPHEADER, ["X-A: 1", b"X-B: 2", "X-C: 3"]),
                    usable_curl),
    "setopt-callable": (curl_call("setopt", kelvex.HEADERFUNCTION, len), usable_curl),
    "setopt-filelike": (curl_call("setopt", kelvex.WRITEDATA, __import__("io").BytesIO()),
                        usable_curl),
    "setopt-int-large": (curl_call("setopt", kelvex.MAXFILESIZE_LARGE, 2**40), usable_curl),
    "unsetopt": (curl_call("unsetopt", kelvex.HTTPHEADER), usable_curl),
    "set_ca_certs": (curl_call("set_ca_certs", b"not a pem" * 10), usable_curl),
    "perform-callables": (perform_callables_setup, usable_curl),
    "perform_rb": (perform_rb_setup, usable_curl),
    "getinfo-long": (curl_call("getinfo", kelvex.RESPONSE_CODE), usable_curl),
    "getinfo-str": (curl_call("getinfo", kelvex.EFFECTIVE_URL), usable_curl),
    "getinfo-float": (curl_call("getinfo", kelvex.TOTAL_TIME), usable_curl),
    "getinfo-list": (curl_call("getinfo", kelvex.INFO_COOKIELIST), usable_curl),
    "getinfo_raw": (curl_call("getinfo_raw", kelvex.CONTENT_TYPE), usable_curl),
    "errstr": (curl_call("errstr"), usable_curl),
    "duphandle": (curl_call("duphandle"), usable_curl),
    "reset": (curl_call("reset"), usable_curl),
    "multi-perform": (multi_setup, multi_check),
    "multi-info_read": (multi_info_setup, multi_check),
    "share-setopt": (share_setup(kelvex.SH_SHARE, kelvex.LOCK_DATA_DNS), share_check),
    "share-attach": (share_setup(None, None, attach=True), share_check),
    "CurlMime()": (lambda ctx: (kelvex.CurlMime, (ctx.setdefault("c", new_curl()),)),
                   lambda ctx: ctx.update(mime=kelvex.CurlMime(ctx["c"])) or mime_check(ctx)),
    "setopt-mimepost": (mime_setup(("curl", "setopt"), kelvex.MIMEPOST, "MIME"), mime_check),
    "mime-add_field": (mime_setup(("mime", "add_field"), "field", "value"), mime_check),
    "mime-add": (mime_setup(("mime", "add"), name="n", data=b"\0d", filename="f.bin",
                            headers=["X-A: 1"]), mime_check),
    "mime-addpart": (mime_setup(("mime", "addpart")), mime_check),
    "part-name": (mime_setup(("part", "name"), "second"), mime_check),
    "part-data": (mime_setup(("part", "data"), b"\x00bytes" * 5), mime_check),
    "part-headers": (mime_setup(("part", "headers"), ["X-A: 1", "X-B: 2"]), mime_check),
    "ws_send": (ws_setup("ws_send", b"payload" * 4), ws_check),
    "ws_recv": (ws_setup("ws_recv", 64), ws_check),
    "header": (curl_call("header", "content-type"), usable_curl),
    "header-indexed": (curl_call("header", "Content-Length", 0, kelvex.H_HEADER, 0), usable_curl),
    "headers": (curl_call("headers"), usable_curl),
    "headers-every-request": (curl_call("headers", kelvex.H_HEADER | kelvex.H_1XX, None),
                              usable_curl),
    "multi-setopt-push": (lambda ctx: multi_setup(ctx) and (ctx["m"].setopt,
                                                            (kelvex.M_PUSHFUNCTION, max)),
                          push_check),
    "CurlUrl()": (lambda ctx: (kelvex.CurlUrl, (FULL_URL, kelvex.U_DEFAULT_SCHEME)),
                  lambda ctx: url_check(dict(ctx, u=kelvex.CurlUrl(FULL_URL)))),
    "url-get": (url_setup("get", kelvex.UPART_URL), url_check),
    "url-get-decoded": (url_setup("get", kelvex.UPART_PATH, kelvex.U_URLDECODE), url_check),
    "url-set": (url_setup("set", kelvex.UPART_PATH, "/a b/ä", kelvex.U_URLENCODE), url_check),
    "url-set-url": (url_setup("set", kelvex.UPART_URL, "../other?q=1"), url_check),
    "url-dup": (url_setup("dup"), url_check),
    "EventCore()": (lambda ctx: (kelvex.EventCore, (ctx.setdefault("m", kelvex.CurlMulti()),)),
                    core_new_check),
    "core-add": (core_setup("add", "C"), core_check),
    "core-add-body": (core_setup("add", "C", None, True), core_check),
    "core-future": (core_setup("future", "C", "L", True, loop=True), core_check),
    "core-awaitable": (core_setup("awaitable", "C", "L", True, loop=True), core_check),
    "core-performer": (core_setup("performer", "L", True, loop=True), core_check),
    "core-process": (core_setup("process", 1.0, add=True), core_check),
    "core-remove": (core_setup("remove", "C", add=True), core_check),
    "core-close": (core_setup("close", add=True), lambda ctx: None),
    "core-fileno": (core_setup("fileno"), core_check),
    "future-cancel": (core_setup("cancel", "stop", future=True), core_check),
    "future-set_result": (core_setup("set_result", b"early", future=True), core_check),
    "future-add_done_callback": (core_setup("add_done_callback", len, future=True), core_check),
    "future-remove_done_callback": (core_setup("remove_done_callback", len, future=True),
                                    core_check),
}


# Entry points that run Python callables from libcurl's callbacks. An
# exception there is printed (PyErr_DisplayException) and the transfer
# aborted; CPython's own printing crashes when every allocation from some
# point on fails (it does so without this module too), so these are swept
# with one failing allocation at a time, where a failure may also surface as
# the libcurl error of the aborted transfer.
CALLBACKS = {"perform-callables", "perform_rb", "multi-perform", "multi-info_read",
             "core-process"}
CONSECUTIVE_PASSES = 25  # a single-failure sweep ends after this many


def sweep(name, setup, check, figures, mode):
    passes = 0
    for n in range(MAX_N):
        ctx = {}
        fn, args = setup(ctx)
        try:
            _testcapi.set_nomemory(n, n + 1 if mode == "single" else 0)
            try:
                ctx["result"] = fn(*args)
                passed = True
            finally:
                _testcapi.remove_mem_hooks()
        except MemoryError:
            passed = False
            figures["injected"] += 1
        except kelvex.error as exc:
            if mode != "single" or name not in CALLBACKS:
                figures["faults"].append(f"{name} ({mode}) at N={n}: {exc!r}")
                close_all(ctx)
                return
            passed = False
            figures["injected"] += 1
        except BaseException as exc:  # noqa: BLE001 - every other outcome is a fault
            _testcapi.remove_mem_hooks()
            figures["faults"].append(f"{name} ({mode}) at N={n}: {exc!r}")
            close_all(ctx)
            return
        try:
            check(ctx)
        except BaseException as exc:  # noqa: BLE001
            figures["faults"].append(f"{name} ({mode}) unusable after N={n}: {exc!r}")
            close_all(ctx)
            return
        close_all(ctx)
        passes = passes + 1 if passed else 0
        if passed and (mode == "from" or passes >= CONSECUTIVE_PASSES):
            figures["through"][name] = n
            return


def main():
    global HTTP, WS, BODY_URL, MAX_N, ROUNDS
    HTTP, WS, MAX_N, ROUNDS = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    BODY_URL = f"{HTTP}/range/4096"
    figures = {"injected": 0, "through": {}, "faults": [], "objects": []}
    only = sys.argv[5].split(",") if len(sys.argv) > 5 and sys.argv[5] else None
    for _ in range(ROUNDS):
        for name, (setup, check) in ENTRY_POINTS.items():
            if only is None or name in only:
                if name not in CALLBACKS:
                    sweep(name, setup, check, figures, "from")
                sweep(name, setup, check, figures, "single")
        gc.collect()
        figures["objects"].append(len(gc.get_objects()))
    print(json.dumps(figures), flush=True)


if __name__ == "__main__":
    main()
