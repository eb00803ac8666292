"""A loopback HTTPS stand-in for S3 PutObject that checks every request's AWS Signature V4.

The signature of each request is computed again, independently of the client under test, with
botocore's S3SigV4Auth over the request as received: the raw path, the query as parameters, the
headers that the request says it signed, and its x-amz-date as the timestamp. The server refuses
a signature that does not match, an unknown access key, a session token that is not the key's, a
session token marked expired (with S3's own 400 ExpiredToken answer) and a body whose SHA-256 is
not the x-amz-content-sha256 it carries. Stored objects are kept in memory.

Tests drive it through /__control (plain JSON, no signature): the accepted credentials, expired
tokens, faults to inject (reset the connection in the middle of the next request body; hold the
next answer), and read-back of stored objects and of the requests seen.

Run with Debian's interpreter: /usr/bin/python3 s3_sigv4_server.py --port P --cert C --key K
/usr/bin/python3 s3_sigv4_server.py --self-test checks the signer against the worked examples of
the public Signature V4 documentation.
"""

import argparse
import base64
import hashlib
import http.server
import json
import re
import sys
import threading
import time
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from https_peer import reset_connection, serve_https

STATE_LOCK = threading.Lock()
STATE = {
    # access key id -> {"secret": ..., "token": ...}
    "credentials": {},
    "expired_tokens": set(),
    "faults": [],  # consumed in order: "reset_mid_body", "hold"
    "objects": {},  # "bucket/key" -> bytes
    "requests": [],  # {"method", "host", "path", "body_sha256", "outcome"}
}
HOLD_RELEASE = threading.Event()

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=(?P<akid>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]+)/"
    r"(?P<service>[^/]+)/aws4_request, SignedHeaders=(?P<signed>[a-z0-9;-]+), "
    r"Signature=(?P<sig>[0-9a-f]{64})$")


def expected_signature(method, host_url, raw_path, query, headers, signed, amz_date, akid,
                       secret, token, region, service="s3"):
    """botocore's S3 signature of the request as received, at the request's own timestamp."""
    url = "https://" + host_url + raw_path
    if query:
        url += "?" + query
    sign_headers = {}
    for name in signed:
        sign_headers[name] = headers.get(name, "")
    req = AWSRequest(method=method, url=url, headers=sign_headers)
    auth = S3SigV4Auth(Credentials(akid, secret, token), service, region)
    req.context["timestamp"] = amz_date
    canonical = auth.canonical_request(req)
    string_to_sign = auth.string_to_sign(req, canonical)
    return auth.signature(string_to_sign, req), canonical, string_to_sign


def error_xml(code, message, extra=""):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s"
            "</Message>%s<RequestId>TESTREQUEST</RequestId></Error>" % (code, message, extra)
            ).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def send(self, status, body=b"", headers=None, content_type="application/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def control(self):
        path = urllib.parse.urlsplit(self.path).path
        if self.command == "POST" and path == "/__control/config":
            cfg = json.loads(self.read_body() or b"{}")
            with STATE_LOCK:
                if "credentials" in cfg:
                    STATE["credentials"] = {c["akid"]: c for c in cfg["credentials"]}
                if "expired_tokens" in cfg:
                    STATE["expired_tokens"] = set(cfg["expired_tokens"])
                if "faults" in cfg:
                    STATE["faults"] = list(cfg["faults"])
            return self.send(200, b"{}", content_type="application/json")
        if self.command == "POST" and path == "/__control/release":
            self.read_body()
            HOLD_RELEASE.set()
            return self.send(200, b"{}", content_type="application/json")
        if self.command == "GET" and path == "/__control/object":
            q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
            with STATE_LOCK:
                data = STATE["objects"].get(q.get("name", ""))
            if data is None:
                return self.send(404)
            return self.send(200, data, content_type="application/octet-stream")
        if self.command == "GET" and path == "/__control/requests":
            with STATE_LOCK:
                body = json.dumps(STATE["requests"]).encode()
            return self.send(200, body, content_type="application/json")
        return self.send(404)

    def record(self, host, outcome, body):
        with STATE_LOCK:
            STATE["requests"].append({
                "method": self.command, "host": host, "path": self.path,
                "length": len(body), "body_sha256": hashlib.sha256(body).hexdigest(),
                "outcome": outcome})

    def do_GET(self):
        if self.path.startswith("/__control/"):
            return self.control()
        self.send(405)

    def do_POST(self):
        if self.path.startswith("/__control/"):
            return self.control()
        self.send(405)

    def do_PUT(self):
        host = self.headers.get("Host", "")
        with STATE_LOCK:
            fault = STATE["faults"].pop(0) if STATE["faults"] else None
        length = int(self.headers.get("Content-Length", "0"))
        if fault == "reset_mid_body":
            self.rfile.read(length // 2)
            self.record(host, "reset", b"")
            reset_connection(self)
            return
        body = self.rfile.read(length) if length else b""
        if fault == "hold":
            HOLD_RELEASE.wait(60)
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            self.record(host, "no-auth", body)
            return self.send(403, error_xml("AccessDenied", "Access Denied"))
        with STATE_LOCK:
            cred = STATE["credentials"].get(m["akid"])
            expired = set(STATE["expired_tokens"])
        if cred is None:
            self.record(host, "unknown-key", body)
            return self.send(403, error_xml(
                "InvalidAccessKeyId",
                "The AWS Access Key Id you provided does not exist in our records."))
        token = self.headers.get("x-amz-security-token")
        if token in expired:
            self.record(host, "expired-token", body)
            return self.send(400, error_xml("ExpiredToken", "The provided token has expired."))
        if token != cred["token"]:
            self.record(host, "wrong-token", body)
            return self.send(403, error_xml("InvalidToken",
                                            "The provided token is malformed or otherwise invalid."))
        signed = m["signed"].split(";")
        for required in ("host", "x-amz-content-sha256", "x-amz-date", "x-amz-security-token"):
            if required not in signed:
                self.record(host, "unsigned-" + required, body)
                return self.send(403, error_xml("AccessDenied",
                                                "There were headers present in the request which "
                                                "were not signed"))
        content_sha = self.headers.get("x-amz-content-sha256", "")
        if content_sha != hashlib.sha256(body).hexdigest():
            self.record(host, "payload-mismatch", body)
            return self.send(400, error_xml(
                "XAmzContentSHA256Mismatch",
                "The provided 'x-amz-content-sha256' header does not match what was computed."))
        amz_date = self.headers.get("x-amz-date", "")
        split = urllib.parse.urlsplit(self.path)
        headers = {k.lower(): v for k, v in self.headers.items()}
        sig, canonical, sts = expected_signature(
            "PUT", host, split.path, split.query, headers, signed, amz_date, m["akid"],
            cred["secret"], token, m["region"], m["service"])
        if m["date"] != amz_date[:8] or sig != m["sig"]:
            self.record(host, "signature-mismatch", body)
            # Like S3, the refusal echoes what it signed (which holds the session token).
            return self.send(403, error_xml(
                "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided.",
                "<StringToSign>%s</StringToSign><CanonicalRequest>%s</CanonicalRequest>"
                % (sts, canonical)))
        bucket = host.split(".", 1)[0]
        key = urllib.parse.unquote(split.path[1:])
        with STATE_LOCK:
            STATE["objects"][bucket + "/" + key] = body
        self.record(host, "stored", body)
        return self.send(200, b"", {"ETag": '"%s"' % hashlib.md5(body).hexdigest()})


def self_test():
    """The worked examples of the public Signature V4 documentation for S3."""
    akid = "AKIAIOSFODNN7EXAMPLE"
    secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
    empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    get_headers = {"host": "examplebucket.s3.amazonaws.com", "range": "bytes=0-9",
                   "x-amz-content-sha256": empty, "x-amz-date": "20130524T000000Z"}
    sig, _, _ = expected_signature("GET", "examplebucket.s3.amazonaws.com", "/test.txt", "",
                                   get_headers, sorted(get_headers), "20130524T000000Z", akid,
                                   secret, None, "us-east-1")
    assert sig == "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41", sig
    put_headers = {"date": "Fri, 24 May 2013 00:00:00 GMT",
                   "host": "examplebucket.s3.amazonaws.com",
                   "x-amz-content-sha256":
                       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
                   "x-amz-date": "20130524T000000Z",
                   "x-amz-storage-class": "REDUCED_REDUNDANCY"}
    sig, _, _ = expected_signature("PUT", "examplebucket.s3.amazonaws.com", "/test%24file.text",
                                   "", put_headers, sorted(put_headers), "20130524T000000Z",
                                   akid, secret, None, "us-east-1")
    assert sig == "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd", sig
    assert hashlib.sha256(b"Welcome to Amazon S3.").hexdigest() == put_headers[
        "x-amz-content-sha256"]
    print("self-test passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        self_test()
        return
    serve_https(Handler, args.port, args.cert, args.key)


if __name__ == "__main__":
    main()
