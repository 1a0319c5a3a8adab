"""The socket and SSH host-key callables: OPENSOCKETFUNCTION,
SOCKOPTFUNCTION, CLOSESOCKETFUNCTION and SSH_KEYFUNCTION."""

import asyncio
import fcntl
import http.server
import os
import socket
import stat
import sys
import threading

import pytest

import kelvex

from conftest import run_to_end

# ---------------------------------------------------------------------------
# Servers and helpers
# ---------------------------------------------------------------------------


class _Answer(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1: connections stay open between requests, so libcurl keeps
    # them in its pool and closes them only when the handle goes.
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class _V6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


class _UnixServer(http.server.socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


@pytest.fixture(scope="module")
def targets(tmp_path_factory):
    """One small HTTP/1.1 server per address family: family name ->
    (URL, UNIX_SOCKET_PATH or None, the address libcurl connects to)."""
    servers = {}
    v4 = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Answer)
    servers["ipv4"] = (v4, f"http://127.0.0.1:{v4.server_port}/", None,
                       ("127.0.0.1", v4.server_port))
    v6 = _V6Server(("::1", 0), _Answer)
    servers["ipv6"] = (v6, f"http://[::1]:{v6.server_port}/", None,
                       ("::1", v6.server_port, 0, 0))
    path = str(tmp_path_factory.mktemp("unix") / "http.sock")
    unix = _UnixServer(path, _Answer)
    servers["unix"] = (unix, "http://localhost/", path, os.fsencode(path))
    threads = []
    for server, *_ in servers.values():
        server.daemon_threads = True
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        threads.append(thread)
    yield {name: rest for name, (_, *rest) in servers.items()}
    for server, *_ in servers.values():
        server.shutdown()
        server.server_close()
    for thread in threads:
        thread.join()


@pytest.fixture
def curl(targets):
    """A handle aimed at the IPv4 server, collecting the body in `.body`."""
    c = kelvex.Curl()
    c.body = []
    c.setopt(kelvex.URL, targets["ipv4"][0])
    c.setopt(kelvex.WRITEFUNCTION, c.body.append)
    yield c
    c.close()


def socket_inodes():
    """The inodes of every socket this process holds a descriptor for.

    Loopback servers run inside this process and open and close their own
    descriptors at any time, so counting entries of /proc/self/fd would
    race with them; a socket's inode names it for as long as any descriptor
    refers to it."""
    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(int(target[len("socket:["):-1]))
    return found


def inode(fd):
    return os.fstat(fd).st_ino


def new_socket(address):
    return socket.socket(address.family, address.socktype, address.protocol)


def closing(calls):
    """A close-socket callable that records the descriptor and closes it."""

    def closesocket(fd):
        calls.append(fd)
        os.close(fd)
        return 0

    return closesocket


def outcome_of(call):
    try:
        call()
    except BaseException as exc:  # KeyboardInterrupt included
        return exc
    return None


# ---------------------------------------------------------------------------
# Open socket
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("family", ["ipv4", "ipv6", "unix"])
def test_opensocket_gets_the_address_and_its_socket_is_used(curl, targets, family):
    url, unix_path, expected_addr = targets[family]
    calls, inodes = [], []

    def opensocket(purpose, address):
        calls.append((purpose, address))
        sock = new_socket(address)
        inodes.append(inode(sock.fileno()))
        # Not kept: the socket object is closed as soon as the trampoline
        # lets go of it, and libcurl goes on with its duplicate.
        return sock

    curl.setopt(kelvex.URL, url)
    if unix_path is not None:
        curl.setopt(kelvex.UNIX_SOCKET_PATH, unix_path)
    curl.setopt(kelvex.OPENSOCKETFUNCTION, opensocket)
    curl.perform()

    assert b"".join(curl.body) == b"ok"
    [(purpose, address)] = calls
    assert purpose == kelvex.SOCKTYPE_IPCXN
    assert isinstance(address, kelvex.CurlSockAddr)
    expected_family = {"ipv4": socket.AF_INET, "ipv6": socket.AF_INET6,
                       "unix": socket.AF_UNIX}[family]
    assert address.family == expected_family
    # libcurl may add SOCK_CLOEXEC/SOCK_NONBLOCK to the type it asks for.
    assert address.socktype & 0xF == socket.SOCK_STREAM
    assert address.addr == expected_addr
    assert inodes[0] in socket_inodes()  # libcurl's copy, kept for reuse
    curl.close()
    assert inodes[0] not in socket_inodes()


@pytest.mark.parametrize("kind", ["socket", "int"])
def test_opensocket_result_ownership(curl, kind):
    """A socket object's descriptor is duplicated for libcurl; a bare number
    is handed over as it is. Either way libcurl's descriptor reaches the
    close-socket callable and nothing stays open."""
    opened, closed, inodes = [], [], []
    kept = []

    def opensocket(purpose, address):
        sock = new_socket(address)
        opened.append(sock.fileno())
        inodes.append(inode(sock.fileno()))
        if kind == "int":
            return sock.detach()
        kept.append(sock)
        return sock

    def sockopt(fd, purpose):
        # Closing the Python socket does not touch libcurl's duplicate.
        for sock in kept:
            sock.close()
        return kelvex.SOCKOPT_OK

    def closesocket(fd):
        # Like every descriptor Python makes, libcurl's is not inherited by
        # child processes.
        assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
        return closing(closed)(fd)

    curl.setopt(kelvex.OPENSOCKETFUNCTION, opensocket)
    curl.setopt(kelvex.SOCKOPTFUNCTION, sockopt)
    curl.setopt(kelvex.CLOSESOCKETFUNCTION, closesocket)
    curl.setopt(kelvex.FORBID_REUSE, 1)
    curl.perform()

    assert b"".join(curl.body) == b"ok"
    assert len(opened) == len(closed) == 1
    if kind == "int":
        assert closed == opened
    else:
        assert closed != opened
    assert inodes[0] not in socket_inodes()


class _Fileno:
    def __init__(self, result):
        self.result = result

    def fileno(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "result, printed, raised",
    [
        (None, "Open socket callback's return value must be a socket", kelvex.error),
        (object(), "Open socket callback's return value must be a socket", kelvex.error),
        (2**31, "socket value is out of range", kelvex.error),
        (-2, "socket value is out of range", kelvex.error),
        (-1, "", kelvex.error),
        (ValueError("from the callable"), "ValueError: from the callable", kelvex.error),
        (KeyboardInterrupt(), "", KeyboardInterrupt),
        (_Fileno(ValueError("from fileno")), "ValueError: from fileno", kelvex.error),
        (_Fileno(2**40), "socket value is out of range", kelvex.error),
        (_Fileno("3"), "", "Open socket callback returned an object whose fileno method did "
                           "not return an integer"),
    ],
    ids=["none", "object", "too-big", "below-bad", "bad-socket", "raises", "interrupt",
         "fileno-raises", "fileno-too-big", "fileno-not-int"],
)
def test_opensocket_refused_results(curl, perform_expect, result, printed, raised):
    def opensocket(purpose, address):
        if isinstance(result, BaseException):
            raise result
        return result

    curl.setopt(kelvex.OPENSOCKETFUNCTION, opensocket)
    if isinstance(raised, str):
        # Left pending for perform instead of being printed.
        perform_expect(curl, (raised,), unprinted=("Traceback", raised))
    elif raised is kelvex.error:
        perform_expect(curl, kelvex.E_COULDNT_CONNECT, printed)
    else:
        perform_expect(curl, raised)


# ---------------------------------------------------------------------------
# Socket options
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "answer, code",
    [(kelvex.SOCKOPT_OK, None), (kelvex.SOCKOPT_ERROR, kelvex.E_ABORTED_BY_CALLBACK),
     (7, kelvex.E_ABORTED_BY_CALLBACK)],
    ids=["ok", "error", "other"],
)
def test_sockopt_arguments_and_answers(curl, answer, code):
    calls = []

    def sockopt(fd, purpose):
        calls.append((purpose, stat.S_ISSOCK(os.fstat(fd).st_mode)))
        return answer

    curl.setopt(kelvex.SOCKOPTFUNCTION, sockopt)
    outcome = outcome_of(curl.perform)

    assert calls == [(kelvex.SOCKTYPE_IPCXN, True)]
    if code is None:
        assert outcome is None and b"".join(curl.body) == b"ok"
    else:
        assert isinstance(outcome, kelvex.error) and outcome.args[0] == code


@pytest.mark.parametrize("answer", [kelvex.SOCKOPT_ALREADY_CONNECTED, kelvex.SOCKOPT_OK])
def test_sockopt_already_connected_skips_the_connect(curl, answer):
    def opensocket(purpose, address):
        sock = new_socket(address)
        sock.connect(address.addr)
        return sock

    curl.setopt(kelvex.OPENSOCKETFUNCTION, opensocket)
    curl.setopt(kelvex.SOCKOPTFUNCTION, lambda fd, purpose: answer)
    outcome = outcome_of(curl.perform)

    if answer == kelvex.SOCKOPT_ALREADY_CONNECTED:
        assert outcome is None and b"".join(curl.body) == b"ok"
    else:
        # libcurl's own connect on a connected socket fails (EISCONN).
        assert isinstance(outcome, kelvex.error)
        assert outcome.args[0] == kelvex.E_COULDNT_CONNECT


# ---------------------------------------------------------------------------
# Exceptions of the sockopt and close-socket callables
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("exc_type", [ValueError, KeyboardInterrupt])
@pytest.mark.parametrize("option", ["sockopt", "closesocket"])
def test_callable_exceptions_are_raised_by_perform(curl, perform_expect, option, exc_type):
    seen = []

    def sockopt(fd, purpose):
        seen.append(inode(fd))
        raise exc_type("from sockopt")

    def closesocket(fd):
        seen.append(inode(fd))
        os.close(fd)
        raise exc_type("from closesocket")

    if option == "sockopt":
        curl.setopt(kelvex.SOCKOPTFUNCTION, sockopt)
    else:
        curl.setopt(kelvex.CLOSESOCKETFUNCTION, closesocket)
        curl.setopt(kelvex.FORBID_REUSE, 1)  # closed before perform returns

    # Left pending, not printed.
    perform_expect(curl, exc_type(f"from {option}"))
    # After a failed socket option libcurl closes the socket itself.
    assert len(seen) == 1 and seen[0] not in socket_inodes()


def test_closesocket_with_an_exception_pending_closes_without_python(curl):
    """Once an earlier callable of the transfer was interrupted, no more
    Python runs for it; the socket libcurl drops is closed all the same."""
    calls, seen = [], []

    def sockopt(fd, purpose):
        seen.append(inode(fd))
        raise KeyboardInterrupt

    curl.setopt(kelvex.SOCKOPTFUNCTION, sockopt)
    curl.setopt(kelvex.CLOSESOCKETFUNCTION, closing(calls))
    with pytest.raises(KeyboardInterrupt):
        curl.perform()
    assert calls == []
    assert len(seen) == 1 and seen[0] not in socket_inodes()


def test_closesocket_runs_when_the_handle_closes(curl):
    """A pooled connection is closed by close(); an exception of the callable
    comes out of close()."""
    seen, closed = [], []

    def closesocket(fd):
        closing(closed)(fd)
        raise ValueError("from closesocket")

    curl.setopt(kelvex.SOCKOPTFUNCTION, lambda fd, purpose: seen.append(inode(fd)) or 0)
    curl.setopt(kelvex.CLOSESOCKETFUNCTION, closesocket)
    curl.perform()
    curl.perform()  # the connection is reused
    assert closed == [] and len(seen) == 1

    with pytest.raises(ValueError, match="from closesocket"):
        curl.close()
    assert len(closed) == 1
    assert seen[0] not in socket_inodes()
    assert curl.closed


@pytest.mark.parametrize("exc_type", [ValueError, KeyboardInterrupt])
def test_closesocket_exception_when_the_last_reference_goes(targets, monkeypatch, exc_type):
    """Dropping the handle closes its pooled connection; what the callable
    raises there has no caller to reach and goes to the unraisable hook."""
    hooked, closed = [], []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)

    def closesocket(fd):
        closing(closed)(fd)
        raise exc_type("from closesocket")

    c = kelvex.Curl()
    c.setopt(kelvex.URL, targets["ipv4"][0])
    c.setopt(kelvex.WRITEFUNCTION, lambda data: None)
    c.setopt(kelvex.CLOSESOCKETFUNCTION, closesocket)
    c.perform()
    del c
    assert len(closed) == 1
    [report] = hooked
    assert type(report.exc_value) is exc_type
    assert report.err_msg == "Exception ignored while closing a Curl object"


@pytest.mark.parametrize(
    "result, printed",
    [("done", "closesocket callback returned 'done' which is not an integer\n"),
     (None, "closesocket callback returned None which is not an integer\n")],
)
def test_closesocket_result_that_is_not_an_integer(curl, perform_expect, result, printed):
    closed = []

    def closesocket(fd):
        closing(closed)(fd)
        return result

    curl.setopt(kelvex.CLOSESOCKETFUNCTION, closesocket)
    curl.setopt(kelvex.FORBID_REUSE, 1)
    perform_expect(curl, "ok", printed)  # libcurl does not judge the close result
    assert len(closed) == 1


# ---------------------------------------------------------------------------
# Unsetting, duplicates, connections that outlive their handle
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("how", ["unsetopt", "none"])
@pytest.mark.parametrize("option", ["opensocket", "sockopt", "closesocket"])
def test_unset_stops_the_calls(curl, option, how):
    calls = []
    number, func = {
        "opensocket": (kelvex.OPENSOCKETFUNCTION,
                       lambda purpose, address: calls.append(1) or new_socket(address)),
        "sockopt": (kelvex.SOCKOPTFUNCTION, lambda fd, purpose: calls.append(1) or 0),
        "closesocket": (kelvex.CLOSESOCKETFUNCTION, lambda fd: calls.append(1) or os.close(fd)),
    }[option]
    curl.setopt(number, func)
    if how == "unsetopt":
        curl.unsetopt(number)
    else:
        curl.setopt(number, None)
    curl.perform()
    connection = inode(curl.getinfo(kelvex.ACTIVESOCKET))
    curl.close()

    assert calls == []
    assert b"".join(curl.body) == b"ok"
    assert connection not in socket_inodes()


def test_unset_after_connecting_still_closes_the_socket(curl):
    """libcurl keeps calling the close-socket trampoline for connections
    made while a callable was set; without one the socket is closed for it."""
    calls, seen = [], []
    curl.setopt(kelvex.SOCKOPTFUNCTION, lambda fd, purpose: seen.append(inode(fd)) or 0)
    curl.setopt(kelvex.CLOSESOCKETFUNCTION, closing(calls))
    curl.perform()
    curl.unsetopt(kelvex.CLOSESOCKETFUNCTION)
    curl.close()

    assert calls == []
    assert seen and seen[0] not in socket_inodes()


def test_duphandle_calls_the_same_callables_for_the_copy(curl):
    events = []

    def opensocket(purpose, address):
        events.append("open")
        return new_socket(address)

    def sockopt(fd, purpose):
        events.append(("sockopt", fd))
        return 0

    def closesocket(fd):
        events.append(("close", fd))
        os.close(fd)
        return 0

    curl.setopt(kelvex.OPENSOCKETFUNCTION, opensocket)
    curl.setopt(kelvex.SOCKOPTFUNCTION, sockopt)
    curl.setopt(kelvex.CLOSESOCKETFUNCTION, closesocket)
    copy = curl.duphandle()
    body = []
    copy.setopt(kelvex.WRITEFUNCTION, body.append)
    curl.close()  # the copy stands on its own
    del curl

    copy.perform()
    copy.close()
    assert b"".join(body) == b"ok"
    assert events[0] == "open"
    (_, fd), (_, closed_fd) = events[1:]
    assert events[1][0] == "sockopt" and events[2][0] == "close"
    assert closed_fd == fd


def test_closesocket_inside_a_multi_and_on_several_threads(targets):
    """Connections closed while a multi drives their handles reach each
    handle's own callable, and so do those of handles on other threads."""
    url = targets["ipv4"][0]

    def handle(calls):
        c = kelvex.Curl()
        c.setopt(kelvex.URL, url)
        c.setopt(kelvex.WRITEFUNCTION, lambda data: None)
        c.setopt(kelvex.FORBID_REUSE, 1)
        c.setopt(kelvex.CLOSESOCKETFUNCTION, closing(calls))
        return c

    multi_calls = [[] for _ in range(3)]
    with kelvex.CurlMulti() as multi:
        handles = [handle(calls) for calls in multi_calls]
        for c in handles:
            multi.add_handle(c)
        run_to_end(multi)
        assert [len(calls) for calls in multi_calls] == [1, 1, 1]
    for c in handles:
        c.close()

    thread_calls = [[] for _ in range(4)]
    errors = []

    def transfers(calls):
        try:
            with handle(calls) as c:
                for _ in range(5):
                    c.perform()
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=transfers, args=(calls,)) for calls in thread_calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert [len(calls) for calls in thread_calls] == [5] * 4


@pytest.mark.parametrize("handle_fate", ["closed", "kept"])
def test_pooled_connection_outlives_its_handle(targets, handle_fate):
    """A multi keeps connections in its pool after the handle that made them
    has left it; when the multi closes them later the handle's callable
    cannot run (the handle is gone, or is not in any call of its own), and
    the socket is closed all the same."""
    calls, seen = [], []
    multi = kelvex.CurlMulti()
    c = kelvex.Curl()
    c.setopt(kelvex.URL, targets["ipv4"][0])
    c.setopt(kelvex.WRITEFUNCTION, lambda data: None)
    c.setopt(kelvex.SOCKOPTFUNCTION, lambda fd, purpose: seen.append(inode(fd)) or 0)
    c.setopt(kelvex.CLOSESOCKETFUNCTION, closing(calls))
    multi.add_handle(c)
    run_to_end(multi)
    multi.remove_handle(c)
    assert seen and seen[0] in socket_inodes()

    if handle_fate == "closed":
        c.close()
        del c
        multi.close()
    else:
        with pytest.warns(RuntimeWarning, match="closesocket_callback failed to acquire thread"):
            multi.close()
        c.close()
    assert calls == []
    assert seen[0] not in socket_inodes()


# ---------------------------------------------------------------------------
# SSH host keys
# ---------------------------------------------------------------------------


class _SSHServer:
    """An SFTP server on 127.0.0.1 (asyncssh, on its own event loop thread)
    with an RSA host key made for this run; any user and password log in."""

    def __init__(self, root):
        import asyncssh

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return True

            def password_auth_supported(self):
                return True

            def validate_password(self, username, password):
                return True

        self.host_key = asyncssh.generate_private_key("ssh-rsa", key_size=2048)
        self.other_key = asyncssh.generate_private_key("ssh-rsa", key_size=2048)
        self._loop = asyncio.new_event_loop()
        started = threading.Event()

        async def listen():
            self._server = await asyncssh.listen(
                "127.0.0.1", 0, server_host_keys=[self.host_key], server_factory=Server,
                sftp_factory=lambda chan: asyncssh.SFTPServer(chan, chroot=root))
            started.set()

        def run():
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(listen())
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="sftp-server", daemon=True)
        self._thread.start()
        assert started.wait(30)
        self.port = self._server.sockets[0].getsockname()[1]
        self.url = f"sftp://user:secret@127.0.0.1:{self.port}/hello.txt"

    @staticmethod
    def known_hosts_line(key):
        keytype, base64_key = key.export_public_key("openssh").split()[:2]
        return b"127.0.0.1 " + keytype + b" " + base64_key + b"\n"

    def close(self):
        async def stop():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()


@pytest.fixture(scope="module")
def sftp_server(tmp_path_factory):
    try:
        import asyncssh  # noqa: F401
    except ImportError as exc:  # asyncssh needs cryptography, missing on free-threaded 3.13
        pytest.skip(f"the SFTP server needs asyncssh, which cannot be imported here: {exc}")
    root = tmp_path_factory.mktemp("sftp")
    (root / "hello.txt").write_bytes(b"hello over sftp\n")
    server = _SSHServer(str(root))
    yield server
    server.close()


@pytest.fixture
def ssh_curl(sftp_server, tmp_path):
    c = kelvex.Curl()
    c.body = []
    c.known_hosts = tmp_path / "known_hosts"
    c.known_hosts.write_bytes(b"")
    c.setopt(kelvex.URL, sftp_server.url)
    c.setopt(kelvex.WRITEFUNCTION, c.body.append)
    c.setopt(kelvex.SSH_KNOWNHOSTS, str(c.known_hosts))
    yield c
    c.close()


@pytest.mark.parametrize("known", ["missing", "match", "mismatch"])
def test_ssh_key_arguments(ssh_curl, sftp_server, known):
    lines = {"missing": b"", "match": sftp_server.known_hosts_line(sftp_server.host_key),
             "mismatch": sftp_server.known_hosts_line(sftp_server.other_key)}
    ssh_curl.known_hosts.write_bytes(lines[known])
    calls = []
    ssh_curl.setopt(kelvex.SSH_KEYFUNCTION,
                    lambda *args: calls.append(args) or kelvex.KHSTAT_FINE)
    ssh_curl.perform()

    assert b"".join(ssh_curl.body) == b"hello over sftp\n"
    [(known_key, found_key, match)] = calls
    # The found key is the raw public key blob as the server sent it.
    assert isinstance(found_key, kelvex.KhKey)
    assert found_key == (sftp_server.host_key.public_data, kelvex.KHTYPE_RSA)
    if known == "missing":
        assert known_key is None
        assert match == kelvex.KHMATCH_MISSING
    else:
        # A known key comes from the file as its base64 text.
        key = sftp_server.host_key if known == "match" else sftp_server.other_key
        assert known_key == (key.export_public_key("openssh").split()[1], kelvex.KHTYPE_RSA)
        assert match == (kelvex.KHMATCH_OK if known == "match" else kelvex.KHMATCH_MISMATCH)


@pytest.mark.parametrize(
    "answer, code",
    [(kelvex.KHSTAT_FINE, None), (kelvex.KHSTAT_REJECT, kelvex.E_PEER_FAILED_VERIFICATION),
     (kelvex.KHSTAT_DEFER, kelvex.E_PEER_FAILED_VERIFICATION),
     (99, kelvex.E_PEER_FAILED_VERIFICATION)],
    ids=["fine", "reject", "defer", "unknown"],
)
def test_ssh_key_answers(ssh_curl, answer, code):
    ssh_curl.setopt(kelvex.SSH_KEYFUNCTION, lambda known, found, match: answer)
    outcome = outcome_of(ssh_curl.perform)
    if code is None:
        assert outcome is None and b"".join(ssh_curl.body) == b"hello over sftp\n"
    else:
        assert isinstance(outcome, kelvex.error) and outcome.args[0] == code
        assert ssh_curl.body == []


def test_ssh_key_fine_add_to_file_writes_known_hosts(ssh_curl):
    matches = []

    def ssh_key(known, found, match):
        matches.append(match)
        return kelvex.KHSTAT_FINE_ADD_TO_FILE

    ssh_curl.setopt(kelvex.SSH_KEYFUNCTION, ssh_key)
    ssh_curl.perform()
    assert b"127.0.0.1" in ssh_curl.known_hosts.read_bytes()

    ssh_curl.setopt(kelvex.FRESH_CONNECT, 1)
    ssh_curl.perform()
    assert matches == [kelvex.KHMATCH_MISSING, kelvex.KHMATCH_OK]


@pytest.mark.parametrize(
    "behaviour, expected",
    [("str", "ssh key callback returned 'yes' which is not an integer\n"),
     ("raises", ValueError), ("interrupted", KeyboardInterrupt)],
)
def test_ssh_key_errors(ssh_curl, perform_expect, behaviour, expected):
    def ssh_key(known, found, match):
        if behaviour == "str":
            return "yes"
        raise expected("from ssh key")

    ssh_curl.setopt(kelvex.SSH_KEYFUNCTION, ssh_key)
    if isinstance(expected, str):
        perform_expect(ssh_curl, kelvex.E_PEER_FAILED_VERIFICATION, expected)
    else:
        # Left pending for perform, not printed.
        perform_expect(ssh_curl, expected("from ssh key"))
    assert ssh_curl.body == []


def test_ssh_key_unset_stops_the_calls(ssh_curl, sftp_server):
    calls = []
    ssh_curl.known_hosts.write_bytes(sftp_server.known_hosts_line(sftp_server.host_key))
    ssh_curl.setopt(kelvex.SSH_KEYFUNCTION, lambda *args: calls.append(args) or 1)
    ssh_curl.unsetopt(kelvex.SSH_KEYFUNCTION)
    ssh_curl.perform()
    assert calls == []
    assert b"".join(ssh_curl.body) == b"hello over sftp\n"


def test_ssh_hostkey_function_sees_the_servers_key_and_decides(ssh_curl, sftp_server):
    calls = []
    ssh_curl.setopt(kelvex.SSH_HOSTKEYFUNCTION,
                    lambda keytype, key: calls.append((keytype, key)) or kelvex.KHMATCH_OK)
    ssh_curl.perform()
    assert b"".join(ssh_curl.body) == b"hello over sftp\n"
    assert calls == [(kelvex.KHTYPE_RSA, sftp_server.host_key.public_data)]


@pytest.mark.parametrize("answer", [kelvex.KHMATCH_MISMATCH, "not an int", ZeroDivisionError],
                         ids=["mismatch", "not-int", "raises"])
def test_ssh_hostkey_function_refusals_fail_the_transfer(ssh_curl, answer, perform_expect):
    def hostkey(keytype, key):
        if answer is ZeroDivisionError:
            raise ZeroDivisionError("refused")
        return answer

    ssh_curl.setopt(kelvex.SSH_HOSTKEYFUNCTION, hostkey)
    perform_expect(ssh_curl, kelvex.E_PEER_FAILED_VERIFICATION,
                   "ZeroDivisionError: refused" if answer is ZeroDivisionError else None)
    assert ssh_curl.body == []
    ssh_curl.setopt(kelvex.SSH_HOSTKEYFUNCTION, None)
