"""The one rule for a code-signing certificate, as tools/release applies it
before signing (certificates.pkcs12_may_sign) and the signature check
after; PEM files; names as the chain writes them."""

import datetime
import subprocess

import pytest
from asn1crypto import x509
from cryptography import x509 as cx509

from notice_release import certificates, pe, settings
from notice_release.errors import ChainError, Unsound
from notice_release.signature import policy

NOW = datetime.datetime.now(datetime.timezone.utc)


@pytest.fixture(scope="session")
def usage_pki(pki):
    """Certificates of one key that differ in their usages and validity."""
    made = [
        ("code", ["codeSigning"], None, None, None),
        ("web", ["serverAuth"], None, None, None),
        ("key-encipherment", ["codeSigning"], ["keyEncipherment"], None, None),
        ("no-key-usage", ["codeSigning"], [], None, None),
        ("expired", ["codeSigning"], None, "20200101000000Z", "20200102000000Z"),
        ("future", ["codeSigning"], None, "20991231000000Z", "21000101000000Z"),
    ]
    for name, eku, key_usage, start, end in made:
        pki.cert("usage-" + name, "/CN=Usage %s/O=Test Maker" % name, issuer="root",
                 key_of="signer", eku=eku, key_usage=key_usage,
                 start=start and datetime.datetime.strptime(start, "%Y%m%d%H%M%SZ").replace(
                     tzinfo=datetime.timezone.utc),
                 end=end and datetime.datetime.strptime(end, "%Y%m%d%H%M%SZ").replace(
                     tzinfo=datetime.timezone.utc))
        pki.pkcs12("usage-" + name, pki.path("usage-%s.p12" % name), pki.password_file)
    return pki


RULE = [
    pytest.param("code", None, id="codeSigning with digitalSignature may sign"),
    pytest.param("no-key-usage", None, id="codeSigning without a KeyUsage extension may sign"),
    pytest.param("web", "it has no codeSigning extended key usage", id="serverAuth may not"),
    pytest.param("key-encipherment", "its key usage does not allow digital signatures",
                 id="a KeyUsage without digitalSignature may not"),
    pytest.param("expired", "it expired on 2020-01-02 00:00:00 UTC", id="expired may not"),
    pytest.param("future", "it is not valid until 2099-12-31 00:00:00 UTC",
                 id="not valid yet may not"),
]


@pytest.mark.parametrize("name, problem", RULE)
def test_release_refuses_what_the_rule_refuses(usage_pki, name, problem):
    p12 = usage_pki.path("usage-%s.p12" % name)
    if problem is None:
        assert certificates.pkcs12_may_sign(p12, usage_pki.password_file) == \
            "/CN=Usage %s/O=Test Maker" % name
    else:
        with pytest.raises(Unsound) as refused:
            certificates.pkcs12_may_sign(p12, usage_pki.password_file)
        assert str(refused.value) == \
            "the certificate of /CN=Usage %s/O=Test Maker cannot sign code: %s" % (name, problem)


@pytest.mark.parametrize("name, problem", [p for p in RULE if p.id.find("valid") < 0
                                           and p.id.find("expired") < 0])
def test_release_and_verify_agree_on_key_usage(usage_pki, fixtures, reference, tmp_path,
                                               name, problem):
    """What release's check refuses, the signature policy refuses too, for
    the same reason; what it takes, the policy takes."""
    signed = tmp_path / "signed.exe"
    subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-pkcs12",
                    usage_pki.path("usage-%s.p12" % name), "-readpass", usage_pki.password_file,
                    "-in", reference.exe, "-out", str(signed)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(signed, "rb") as f:
        image = pe.Image(f.read())
    options = policy.options(usage_pki.path("root.pem"), None, True, settings.read({}))
    verdict = policy.check_image(image, options, report=lambda line: None)
    try:
        certificates.pkcs12_may_sign(usage_pki.path("usage-%s.p12" % name),
                                     usage_pki.password_file)
        released = None
    except Unsound as refused:
        released = str(refused).split("cannot sign code: ", 1)[1]
    assert released == problem
    if problem is None:
        assert verdict.status == 0, verdict.reason
    else:
        assert verdict.status == 1
        assert verdict.reason.endswith("its signer's certificate is not for code signing (%s)"
                                       % problem)


def test_signer_names_the_subject(usage_pki):
    assert (certificates.pkcs12_may_sign(usage_pki.path("usage-code.p12"),
                                         usage_pki.password_file)
            == "/CN=Usage code/O=Test Maker")


@pytest.mark.parametrize("arguments, status, message", [
    pytest.param(["usage-web.p12", "key-password"], 1, "cannot sign code: it has no codeSigning",
                 id="a certificate that may not sign"),
    pytest.param(["usage-code.p12", "root.pem"], 1, "is not a PKCS#12 file, or its password",
                 id="a wrong password"),
    pytest.param(["root.pem"], 1, "root.pem is not a PKCS#12 file", id="not PKCS#12"),
    pytest.param(["root.p12"], 1, "does not hold a key with its certificate", id="no key"),
    pytest.param(["no-such.p12"], 2, "cannot read", id="a file that is not there"),
])
def test_signer_refuses(usage_pki, arguments, status, message):
    with pytest.raises(ChainError) as refused:
        certificates.pkcs12_may_sign(*[usage_pki.path(a) for a in arguments])
    assert refused.value.status == status and message in str(refused.value)


def name(*pairs):
    return x509.Name.build(dict(pairs))


@pytest.mark.parametrize("built, text", [
    pytest.param(name(("common_name", "A"), ("organization_name", "B")), "/O=B/CN=A",
                 id="in the certificate's order"),
    pytest.param(name(("email_address", "a@b.invalid"), ("serial_number", "7")),
                 "/serialNumber=7/emailAddress=a@b.invalid", id="short names"),
    pytest.param(x509.Name.build({}), "(no subject)", id="an empty name"),
])
def test_subject(built, text):
    assert certificates.subject(built) == text


def test_subject_of_release_and_verify_are_one(pki):
    """The subject that release prints is the one verify prints."""
    with open(pki.path("signer.pem"), "rb") as f:
        ours = cx509.load_pem_x509_certificate(f.read())
    assert certificates.subject(certificates.asn1(ours).subject) == \
        "/CN=Throw-away Publisher/O=Test Maker"


@pytest.mark.parametrize("content, count", [
    pytest.param(lambda root: root, 1, id="one"),
    pytest.param(lambda root: root.rstrip(b"\n"), 1, id="without a final newline"),
    pytest.param(lambda root: b"text\n" + root + b"more\n" + root, 2, id="among other text"),
    pytest.param(lambda root: b"", 0, id="none"),
])
def test_read_certificates(pki, tmp_path, content, count):
    with open(pki.path("root.pem"), "rb") as f:
        (tmp_path / "c.pem").write_bytes(content(f.read()))
    assert len(certificates.read_certificates(str(tmp_path / "c.pem"))) == count


def test_read_certificates_refuses_a_malformed_one(tmp_path):
    (tmp_path / "c.pem").write_bytes(b"-----BEGIN CERTIFICATE-----\nMIIBAAAA\n"
                                     b"-----END CERTIFICATE-----\n")
    with pytest.raises(ChainError, match="c.pem: a certificate in it is malformed"):
        certificates.read_certificates(str(tmp_path / "c.pem"))


def test_utc_time_reads_either_attribute_name():
    class Old:
        not_valid_after = datetime.datetime(2020, 1, 2)

    class New:
        not_valid_after_utc = datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone.utc)
    for thing in (Old(), New()):
        assert certificates.utc(certificates.utc_time(thing, "not_valid_after")) == \
            "2020-01-02 00:00:00 UTC"
