"""Key-pair JWT verification and the emulator's own scoped tokens.

Key-pair JWTs (RS256) are checked against the configured public keys the way the service does:
signature, issuer with the key's fingerprint, subject, and the millisecond iat/exp pair.
Scoped tokens are HS256 JWTs signed with a per-run secret; their exp claim is in seconds.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import secrets
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

KEYPAIR_LIFETIME_MS = 3_540_000
CLOCK_SKEW_MS = 300_000


class TokenError(Exception):
    """A bearer token the service refuses; the text goes into the 401 answer."""


def b64url_decode(seg: str) -> bytes:
    if "=" in seg or "+" in seg or "/" in seg:
        raise TokenError("segment is not unpadded base64url")
    return base64.urlsafe_b64decode(seg + "=" * (-len(seg) % 4))


def b64url_encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def reject_duplicate_members(error: type[Exception]):
    """An object_pairs_hook for json.loads that raises `error` on a member named twice (the
    default hook would keep the last silently)."""
    def hook(pairs):
        obj = {}
        for k, v in pairs:
            if k in obj:
                raise error(f"duplicate member {k}")
            obj[k] = v
        return obj
    return hook


_no_duplicates = reject_duplicate_members(TokenError)


def split_jwt(token: str):
    parts = token.split(".")
    if len(parts) != 3:
        raise TokenError("token is not a compact JWS")
    try:
        header = json.loads(b64url_decode(parts[0]), object_pairs_hook=_no_duplicates)
        claims = json.loads(b64url_decode(parts[1]), object_pairs_hook=_no_duplicates)
    except (ValueError, UnicodeDecodeError) as e:
        raise TokenError(f"undecodable token: {e}") from None
    if not isinstance(header, dict) or not isinstance(claims, dict):
        raise TokenError("token header or claims not an object")
    return parts, header, claims


def fingerprint(public_key) -> str:
    der = public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


def load_public_key(pem: bytes):
    key = serialization.load_pem_public_key(pem)
    if not isinstance(key, rsa.RSAPublicKey):
        raise ValueError("key-pair JWT keys are RSA keys")
    return key


def jwt_subject(account: str, user: str) -> str:
    return f"{account.split('.', 1)[0].upper()}.{user.upper()}"


class KeyPairVerifier:
    """Checks key-pair JWTs for one account and user against a set of public keys."""

    def __init__(self, account: str, user: str, public_keys, role: str = ""):
        self.subject = jwt_subject(account, user)
        self.role = role
        self.keys = {fingerprint(k): k for k in public_keys}

    def verify(self, token: str, now_ms: int | None = None) -> dict:
        parts, header, claims = split_jwt(token)
        if header.get("alg") != "RS256":
            raise TokenError(f"unexpected alg {header.get('alg')!r}")
        if header.get("typ") not in (None, "JWT"):
            raise TokenError(f"unexpected typ {header.get('typ')!r}")
        iss, sub = claims.get("iss"), claims.get("sub")
        if sub != self.subject:
            raise TokenError(f"subject {sub!r} is not {self.subject!r}")
        prefix = self.subject + ".SHA256:"
        if not isinstance(iss, str) or not iss.startswith(prefix):
            raise TokenError(f"issuer {iss!r} does not name {self.subject!r} and a fingerprint")
        key = self.keys.get(iss[len(prefix):])
        if key is None:
            raise TokenError("issuer fingerprint matches no registered public key")
        try:
            key.verify(b64url_decode(parts[2]), f"{parts[0]}.{parts[1]}".encode("ascii"),
                       padding.PKCS1v15(), hashes.SHA256())
        except (InvalidSignature, ValueError):
            raise TokenError("signature does not verify") from None
        iat, exp = claims.get("iat"), claims.get("exp")
        if type(iat) is not int or type(exp) is not int:
            raise TokenError("iat and exp must be integers")
        if exp - iat != KEYPAIR_LIFETIME_MS:
            raise TokenError(f"exp - iat is {exp - iat}, not {KEYPAIR_LIFETIME_MS} ms")
        now_ms = int(time.time() * 1000) if now_ms is None else now_ms
        if abs(iat - now_ms) > CLOCK_SKEW_MS:
            raise TokenError("iat is not the current time in milliseconds")
        if exp <= now_ms:
            raise TokenError("token expired")
        scp = claims.get("scp")
        want = f"session:role:{self.role}" if self.role else None
        if scp != want:
            raise TokenError(f"scp {scp!r} is not {want!r}")
        return claims


class ScopedTokens:
    """Issues and checks the short-lived tokens that authorize the streaming calls."""

    def __init__(self, ttl_s: int = 3600):
        self.secret = secrets.token_bytes(32)
        self.ttl_s = ttl_s
        self.epoch = 0          # tokens of an older epoch were revoked
        self.serial = 0

    def issue(self, subject: str, scope: str) -> tuple[str, dict]:
        self.serial += 1
        now = int(time.time())
        claims = {"sub": subject, "scope": scope, "iat": now, "exp": now + self.ttl_s,
                  "jti": self.serial, "epoch": self.epoch}
        head = b64url_encode(json.dumps({"alg": "HS256", "typ": "JWT"},
                                         separators=(",", ":")).encode())
        body = b64url_encode(json.dumps(claims, separators=(",", ":")).encode())
        sig = hmac.new(self.secret, f"{head}.{body}".encode(), hashlib.sha256).digest()
        return f"{head}.{body}.{b64url_encode(sig)}", claims

    def check(self, token: str) -> dict:
        """Returns the claims, or raises TokenError with the reason for the 401 answer."""
        parts = token.split(".")
        if len(parts) != 3:
            raise TokenError("not a scoped token")
        want = hmac.new(self.secret, f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).digest()
        try:
            ok = hmac.compare_digest(b64url_decode(parts[2]), want)
        except (ValueError, TokenError):
            ok = False
        if not ok:
            raise TokenError("scoped token signature does not verify")
        claims = json.loads(b64url_decode(parts[1]))
        if claims.get("epoch") != self.epoch:
            raise TokenError("scoped token expired")
        if claims["exp"] < time.time():
            raise TokenError("scoped token expired")
        return claims

    def revoke_all(self) -> None:
        self.epoch += 1
