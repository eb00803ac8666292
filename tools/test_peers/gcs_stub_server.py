"""A loopback HTTPS stand-in for the Google Cloud Storage media upload and the OAuth token
exchange of a service-account key.

Uploads (POST /upload/storage/v1/b/{bucket}/o?uploadType=media&name={object}) must carry
"Authorization: Bearer <token>" with a token the stub knows (configured, or issued by its token
exchange); an unknown token is refused with 401, a token marked refused with 403. The body is
stored as the object and the answer is the object resource with its MD5 hash. The token exchange
(POST /token, form grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer and assertion=<JWT>)
checks the RS256 signature of the assertion against the configured public key and its claims
(iss, aud, scope, iat/exp) and issues a fresh token.

Tests drive it through /__control (plain JSON): tokens, the service account's public key and
e-mail, faults for the next requests ("reset_mid_body", "hold", "no_md5", "bare_bucket", or an
HTTP status number; a new list of faults re-arms "hold"), HTTP statuses for the next token
exchanges ("token_faults"), read-back of stored objects and the requests seen.

Run with Debian's interpreter: /usr/bin/python3 gcs_stub_server.py --port P --cert C --key K
"""

import argparse
import base64
import hashlib
import http.server
import json
import secrets
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from https_peer import reset_connection, serve_https

TOKEN_ENDPOINT = "https://oauth2.googleapis.com/token"
LOCK = threading.Lock()
STATE = {
    "tokens": set(),
    "refused_tokens": set(),
    "public_key_pem": None,
    "client_email": None,
    "faults": [],
    "token_faults": [],
    "objects": {},
    "requests": [],
}
HOLD_RELEASE = threading.Event()


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def record(self, outcome, body=b""):
        with LOCK:
            STATE["requests"].append({
                "method": self.command, "host": self.headers.get("Host", ""),
                "path": self.path, "length": len(body), "outcome": outcome})

    def do_GET(self):
        split = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(split.query))
        if split.path == "/__control/object":
            with LOCK:
                data = STATE["objects"].get(q.get("name", ""))
            if data is None:
                return self.send(404)
            return self.send(200, data, "application/octet-stream")
        if split.path == "/__control/requests":
            with LOCK:
                return self.send(200, json.dumps(STATE["requests"]).encode())
        return self.send(404)

    def do_POST(self):
        split = urllib.parse.urlsplit(self.path)
        if split.path == "/__control/config":
            cfg = json.loads(self.read_body() or b"{}")
            with LOCK:
                for k in ("tokens", "refused_tokens"):
                    if k in cfg:
                        STATE[k] = set(cfg[k])
                for k in ("public_key_pem", "client_email"):
                    if k in cfg:
                        STATE[k] = cfg[k]
                if "faults" in cfg:
                    STATE["faults"] = list(cfg["faults"])
                    HOLD_RELEASE.clear()
                if "token_faults" in cfg:
                    STATE["token_faults"] = list(cfg["token_faults"])
            return self.send(200, b"{}")
        if split.path == "/__control/release":
            self.read_body()
            HOLD_RELEASE.set()
            return self.send(200, b"{}")
        if split.path == "/token":
            return self.token()
        if split.path.startswith("/upload/storage/v1/b/"):
            return self.upload(split)
        return self.send(404)

    def token(self):
        form = dict(urllib.parse.parse_qsl(self.read_body().decode()))
        with LOCK:
            fault = STATE["token_faults"].pop(0) if STATE["token_faults"] else None
        if isinstance(fault, int):
            self.record("token-status-%d" % fault)
            return self.send(fault, b'{"error":"invalid_client"}')
        if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            self.record("bad-grant")
            return self.send(400, b'{"error":"unsupported_grant_type"}')
        try:
            head, claims, sig = form["assertion"].split(".")
            with LOCK:
                pem = STATE["public_key_pem"]
                email = STATE["client_email"]
            key = serialization.load_pem_public_key(pem.encode())
            key.verify(b64url_decode(sig), (head + "." + claims).encode(), padding.PKCS1v15(),
                       hashes.SHA256())
            header = json.loads(b64url_decode(head))
            body = json.loads(b64url_decode(claims))
            assert header["alg"] == "RS256"
            assert body["iss"] == email
            assert body["aud"] == TOKEN_ENDPOINT
            assert "devstorage" in body["scope"] or "cloud-platform" in body["scope"]
            assert body["exp"] > body["iat"]
        except Exception as e:  # noqa: BLE001 - any fault is a refused grant
            self.record("bad-assertion")
            return self.send(400, json.dumps({"error": "invalid_grant",
                                              "error_description": type(e).__name__}).encode())
        token = "ya29.issued-" + secrets.token_hex(8)
        with LOCK:
            STATE["tokens"].add(token)
        self.record("token-issued")
        return self.send(200, json.dumps({"access_token": token, "expires_in": 3600,
                                          "token_type": "Bearer"}).encode())

    def upload(self, split):
        bucket = urllib.parse.unquote(split.path[len("/upload/storage/v1/b/"):].split("/o")[0])
        q = dict(urllib.parse.parse_qsl(split.query))
        with LOCK:
            fault = STATE["faults"].pop(0) if STATE["faults"] else None
        length = int(self.headers.get("Content-Length", "0"))
        if fault == "reset_mid_body":
            self.rfile.read(length // 2)
            self.record("reset")
            reset_connection(self)
            return
        body = self.rfile.read(length) if length else b""
        if fault == "hold":
            HOLD_RELEASE.wait(60)
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with LOCK:
            known = token in STATE["tokens"]
            refused = token in STATE["refused_tokens"]
        if refused:
            self.record("refused-token", body)
            return self.send(403, b'{"error":{"code":403,"message":"Forbidden"}}')
        if not known:
            self.record("unknown-token", body)
            return self.send(401, b'{"error":{"code":401,"message":"Invalid Credentials"}}')
        if q.get("uploadType") != "media" or not q.get("name"):
            self.record("bad-query", body)
            return self.send(400, b'{"error":{"code":400,"message":"bad upload"}}')
        if isinstance(fault, int):
            self.record("status-%d" % fault, body)
            return self.send(fault, json.dumps({"error": {"code": fault,
                                                          "message": "scripted"}}).encode())
        name = q["name"]
        with LOCK:
            STATE["objects"][bucket + "/" + name] = body
        self.record("stored", body)
        resource = {"kind": "storage#object",
                    "bucket": bucket if fault == "bare_bucket" else "projects/_/buckets/" + bucket,
                    "name": name, "size": str(len(body))}
        if fault != "no_md5":
            resource["md5Hash"] = base64.b64encode(hashlib.md5(body).digest()).decode()
        return self.send(200, json.dumps(resource).encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    serve_https(Handler, args.port, args.cert, args.key)


if __name__ == "__main__":
    main()
