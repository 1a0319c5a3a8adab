"""CurlUrl: libcurl's URL parser, its parts, flags and errors."""

import copy
import threading

import pytest

import kelvex

URL = "https://user:secret@Example.COM:8443/a/./b/../c?x=1&y=2#frag"


@pytest.mark.parametrize("part, expected", [
    (kelvex.UPART_URL, "https://user:secret@Example.COM:8443/a/c?x=1&y=2#frag"),
    (kelvex.UPART_SCHEME, "https"),
    (kelvex.UPART_USER, "user"),
    (kelvex.UPART_PASSWORD, "secret"),
    (kelvex.UPART_HOST, "Example.COM"),
    (kelvex.UPART_PORT, "8443"),
    (kelvex.UPART_PATH, "/a/c"),
    (kelvex.UPART_QUERY, "x=1&y=2"),
    (kelvex.UPART_FRAGMENT, "frag"),
])
def test_parts_of_a_parsed_url(part, expected):
    assert kelvex.CurlUrl(URL).get(part) == expected


@pytest.mark.parametrize("url, part, code", [
    ("http://example.com/", kelvex.UPART_FRAGMENT, kelvex.UE_NO_FRAGMENT),
    ("http://example.com/", kelvex.UPART_QUERY, kelvex.UE_NO_QUERY),
    ("http://example.com/", kelvex.UPART_USER, kelvex.UE_NO_USER),
    ("http://example.com/", kelvex.UPART_PORT, kelvex.UE_NO_PORT),
    ("http://example.com/", 99, kelvex.UE_UNKNOWN_PART),
    (None, kelvex.UPART_URL, kelvex.UE_NO_HOST),
])
def test_missing_parts_raise_the_url_error(url, part, code):
    u = kelvex.CurlUrl(url)
    with pytest.raises(kelvex.error) as info:
        u.get(part)
    assert info.value.args == (code, kelvex.url_strerror(code))


@pytest.mark.parametrize("url, code", [
    ("http://[::1/", kelvex.UE_BAD_IPV6),
    ("http://example.com:99999/", kelvex.UE_BAD_PORT_NUMBER),
    ("example.com/no-scheme", kelvex.UE_BAD_SCHEME),
    ("", kelvex.UE_MALFORMED_INPUT),
])
def test_unparsable_urls_are_refused_with_their_code(url, code):
    with pytest.raises(kelvex.error) as info:
        kelvex.CurlUrl(url)
    assert info.value.args == (code, kelvex.url_strerror(code))


def test_a_refused_set_leaves_the_url_as_it_was():
    u = kelvex.CurlUrl("http://example.com/path")
    with pytest.raises(kelvex.error):
        u.set(kelvex.UPART_PORT, "not-a-port")
    assert u.get(kelvex.UPART_URL) == "http://example.com/path"


@pytest.mark.parametrize("flags, expected", [
    (0, "example.com/no-scheme"),
    (kelvex.U_DEFAULT_SCHEME, "https://example.com/no-scheme"),
    (kelvex.U_GUESS_SCHEME, "http://example.com/no-scheme"),
])
def test_parse_flags(flags, expected):
    u = kelvex.CurlUrl()
    if flags == 0:
        with pytest.raises(kelvex.error):
            u.set(kelvex.UPART_URL, expected, flags)
        return
    u.set(kelvex.UPART_URL, "example.com/no-scheme", flags)
    assert u.get(kelvex.UPART_URL) == expected


def test_get_flags_and_encoding_round_trip():
    u = kelvex.CurlUrl("http://example.com/a%20b%ff?q=%41")
    assert u.get(kelvex.UPART_PORT, kelvex.U_DEFAULT_PORT) == "80"
    assert u.get(kelvex.UPART_QUERY, kelvex.U_URLDECODE) == "q=A"
    raw = u.get(kelvex.UPART_PATH, kelvex.U_URLDECODE)
    assert raw == "/a b\udcff"
    v = kelvex.CurlUrl("http://example.com/")
    v.set(kelvex.UPART_PATH, raw, kelvex.U_URLENCODE)
    assert v.get(kelvex.UPART_PATH) == "/a%20b%FF"


def test_relative_urls_resolve_and_parts_come_and_go():
    u = kelvex.CurlUrl("http://example.com/dir/page?q=1")
    u.set(kelvex.UPART_URL, "../other?z=9")
    assert u.get(kelvex.UPART_URL) == "http://example.com/other?z=9"
    u.set(kelvex.UPART_QUERY, "k=a b", kelvex.U_APPENDQUERY | kelvex.U_URLENCODE)
    assert u.get(kelvex.UPART_QUERY) == "z=9&k=a+b"
    u.set(kelvex.UPART_QUERY, None)
    u.set(kelvex.UPART_HOST, b"example.org")
    assert u.get(kelvex.UPART_URL) == "http://example.org/other"


def test_bad_values_are_refused_before_libcurl():
    u = kelvex.CurlUrl("http://example.com/")
    with pytest.raises(ValueError):
        u.set(kelvex.UPART_PATH, "/a\0b")
    with pytest.raises(TypeError):
        u.set(kelvex.UPART_PATH, 5)
    assert u.get(kelvex.UPART_PATH) == "/"


def test_copies_are_independent():
    u = kelvex.CurlUrl("http://example.com/one")
    for v in (u.dup(), copy.copy(u)):
        v.set(kelvex.UPART_PATH, "/two")
        assert type(v) is kelvex.CurlUrl
        assert v.get(kelvex.UPART_PATH) == "/two"
    assert u.get(kelvex.UPART_PATH) == "/one"


def test_a_built_url_drives_a_transfer(curl, http_server):
    u = kelvex.CurlUrl(f"http://127.0.0.1:{http_server.port}/")
    u.set(kelvex.UPART_PATH, "/get")
    u.set(kelvex.UPART_QUERY, "name=a b", kelvex.U_APPENDQUERY | kelvex.U_URLENCODE)
    curl.setopt(kelvex.URL, u.get(kelvex.UPART_URL))
    body = curl.perform_rb()
    assert curl.getinfo(kelvex.RESPONSE_CODE) == 200
    assert b'"name": "a b"' in body


def test_one_object_from_many_threads():
    u = kelvex.CurlUrl("http://example.com/")
    errors = []

    def work(n):
        try:
            for i in range(300):
                u.set(kelvex.UPART_PATH, f"/t{n}/{i}")
                assert u.get(kelvex.UPART_URL).startswith("http://example.com/t")
                u.dup().get(kelvex.UPART_HOST)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.parametrize("flags, error", [
    (-1, ValueError),
    (2**32, OverflowError),
    (2**32 + kelvex.U_DEFAULT_SCHEME, OverflowError),
])
def test_flags_outside_an_unsigned_int_are_refused(flags, error):
    u = kelvex.CurlUrl("http://example.com/")
    with pytest.raises(error):
        kelvex.CurlUrl("example.com/", flags=flags)
    with pytest.raises(error):
        u.get(kelvex.UPART_URL, flags)
    with pytest.raises(error):
        u.set(kelvex.UPART_URL, "example.org/", flags)
    assert u.get(kelvex.UPART_URL) == "http://example.com/"


def test_a_deep_copy_is_an_independent_copy_too():
    u = kelvex.CurlUrl("http://example.com/one")
    [v] = copy.deepcopy([u])
    v.set(kelvex.UPART_PATH, "/two")
    assert type(v) is kelvex.CurlUrl and v.get(kelvex.UPART_PATH) == "/two"
    assert u.get(kelvex.UPART_PATH) == "/one"
