"""Test certificate authority and server certificates of the emulator.

The CA lives in a directory that outlives emulator runs: the library's test builds compile its
ca.pem in as an extra trust anchor, so the CA must stay the same between runs. Server
certificates are (re)issued from it whenever they are missing, about to expire, or lack a name.
"""

from __future__ import annotations

import datetime
import ipaddress
import os
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# Names every server certificate carries: the loopback names, the stage host that the blob
# store is reached under, and the wildcard account hosts that the hostname lookup may hand out.
BASE_NAMES = (
    "localhost",
    "127.0.0.1",
    "::1",
    "devstoreaccount1.blob.localhost",
    "*.blob.localhost",
    "*.ingest.localhost",
)


@dataclass(frozen=True)
class Pki:
    dir: Path
    ca_cert: Path
    ca_key: Path
    server_cert: Path
    server_key: Path


def default_dir() -> Path:
    env = os.environ.get("NV_EMULATOR_PKI")
    if env:
        return Path(env)
    return Path(__file__).resolve().parents[3] / "build" / "emulator-pki"


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _write_private(path: Path, data: bytes) -> None:
    tmp = path.with_suffix(path.suffix + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _write_public(path: Path, data: bytes) -> None:
    tmp = path.with_suffix(path.suffix + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def _key_pem(key) -> bytes:
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def _builder(subject: x509.Name, issuer: x509.Name, key, days: int) -> x509.CertificateBuilder:
    """A certificate of `key` with a fresh serial, valid from a day ago until `days` from now."""
    return (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(_now() - datetime.timedelta(days=1))
        .not_valid_after(_now() + datetime.timedelta(days=days))
    )


_KEY_USAGES = ("digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
               "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only")


def _key_usage(**allowed: bool) -> x509.KeyUsage:
    """The key usage extension that allows the named uses and no other."""
    return x509.KeyUsage(**{**dict.fromkeys(_KEY_USAGES, False), **allowed})


def _make_ca(dir: Path) -> None:
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "nv emulator test CA")])
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    cert = (
        _builder(name, name, key, days=3650)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            _key_usage(digital_signature=True, key_cert_sign=True, crl_sign=True), critical=True)
        .add_extension(ski, critical=False)
        .sign(key, hashes.SHA256())
    )
    _write_private(dir / "ca.key", _key_pem(key))
    _write_public(dir / "ca.pem", cert.public_bytes(serialization.Encoding.PEM))


def _san(names) -> x509.SubjectAlternativeName:
    entries = []
    for n in names:
        try:
            entries.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            entries.append(x509.DNSName(n))
    return x509.SubjectAlternativeName(entries)


def _cert_names(cert: x509.Certificate) -> set[str]:
    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        return set()
    return set(san.get_values_for_type(x509.DNSName)) | {
        str(ip) for ip in san.get_values_for_type(x509.IPAddress)}


def _server_cert_usable(path: Path, ca: x509.Certificate, names: set[str]) -> bool:
    if not path.exists():
        return False
    cert = x509.load_pem_x509_certificate(path.read_bytes())
    if cert.issuer != ca.subject:
        return False
    expires = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
    if expires - _now() < datetime.timedelta(days=30):
        return False
    return names <= _cert_names(cert)


def _issue_server_cert(dir: Path, ca_cert: x509.Certificate, ca_key, names) -> None:
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    cert = (
        _builder(subject, ca_cert.subject, key, days=365)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(_key_usage(digital_signature=True, key_agreement=True), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(_san(sorted(names)), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    _write_private(dir / "server.key", _key_pem(key))
    _write_public(dir / "server.pem", cert.public_bytes(serialization.Encoding.PEM))


def ensure(dir: Path | None = None, extra_names=()) -> Pki:
    """Creates the CA once and a server certificate that covers BASE_NAMES and extra_names."""
    dir = Path(dir) if dir else default_dir()
    dir.mkdir(parents=True, exist_ok=True)
    if not (dir / "ca.pem").exists() or not (dir / "ca.key").exists():
        _make_ca(dir)
    ca_cert = x509.load_pem_x509_certificate((dir / "ca.pem").read_bytes())
    names = set(BASE_NAMES) | {n for n in extra_names if n}
    if not _server_cert_usable(dir / "server.pem", ca_cert, names):
        ca_key = serialization.load_pem_private_key((dir / "ca.key").read_bytes(), None)
        old = dir / "server.pem"
        if old.exists():
            names |= _cert_names(x509.load_pem_x509_certificate(old.read_bytes()))
        _issue_server_cert(dir, ca_cert, ca_key, names)
    return Pki(dir, dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key")


@dataclass(frozen=True)
class ClientKeyPair:
    private_key: Path       # unencrypted PKCS#8 PEM
    public_key: Path        # SubjectPublicKeyInfo PEM


def ensure_client_key(dir: Path | None = None, name: str = "client_key") -> ClientKeyPair:
    """An RSA key pair for key-pair JWT clients, kept beside the CA."""
    dir = Path(dir) if dir else default_dir()
    dir.mkdir(parents=True, exist_ok=True)
    priv, pub = dir / f"{name}.p8", dir / f"{name}.pub"
    if not priv.exists() or not pub.exists():
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        _write_private(priv, _key_pem(key))
        _write_public(pub, key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    return ClientKeyPair(priv, pub)
