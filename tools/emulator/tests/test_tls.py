"""The emulator's and the stage's TLS accept a client limited to the FIPS profile: TLS 1.3 or 1.2,
AES-GCM suites, P-256/P-384 key exchange (no X25519), chain to the test CA, name checked."""

import subprocess

import pytest

PROFILES = [
    ["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "P-256"],
    ["-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "P-384"],
    ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384", "-groups", "P-256"],
    # TLS 1.2 ties the ECDSA certificate's curve to the offered groups, and the client's FIPS
    # list offers P-256 beside P-384.
    ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-groups", "P-384:P-256"],
]


def handshake(port: int, name: str, ca: str, profile) -> str:
    # Like the client's HTTP stack: no SNI for an address, which is checked as an IP entry.
    check = ["-verify_ip", name] if name[0].isdigit() else ["-servername", name,
                                                             "-verify_hostname", name]
    out = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *check, "-CAfile", ca,
         "-verify_return_error", "-brief", *profile],
        input=b"", capture_output=True, timeout=30)
    return out.stdout.decode() + out.stderr.decode()


@pytest.mark.parametrize("profile", PROFILES, ids=lambda p: " ".join(p[::2]) + " " + p[3])
def test_service_handshake(tls_emu, profile):
    text = handshake(tls_emu.port, "127.0.0.1", tls_emu.ca_file, profile)
    assert "Verification: OK" in text, text


@pytest.mark.parametrize("profile", PROFILES[::2], ids=["tls1_3", "tls1_2"])
def test_stage_handshake(stage_emu, profile):
    text = handshake(stage_emu.azurite.port, "devstoreaccount1.blob.localhost",
                     stage_emu.ca_file, profile)
    assert "Verification: OK" in text, text


def test_wrong_name_is_refused(tls_emu):
    text = handshake(tls_emu.port, "other.example", tls_emu.ca_file, PROFILES[0])
    assert "Verification: OK" not in text
