"""tools/release (notice_release.release) on the reference build, given
ready as verify's tests have it, so that no case builds: its settings and
folder rules, signing with a PKCS#12 file, with a key in a SoftHSM2 token
(made afresh for the run: a key imported from the PKI and one made on the
token) and with a file signed elsewhere, and each refusal, which must leave
nothing behind. The release's end-to-end tier (test_release_e2e.py) builds
for real.

The token's keys are an RSA key imported from the PKI and an ECDSA P-256
key made on the token, each signing time-stamped and not. While the token
signs, a stand-in for osslsigncode reads every process's command line and
environment for the PIN."""

import os
import shutil
import stat
import textwrap

import pytest

from conftest import PUBLISHER
from helpers import Run, new_repository
from notice_release import cli, pe, release, settings as declared
from notice_release.errors import ChainError
from softhsm import Token

# What a case that signs with a key on the token needs.
needs_token = pytest.mark.needs("softhsm")


@pytest.fixture(scope="session")
def token(tmp_path_factory, pki):
    """The run's SoftHSM2 token: the PKI's signer's key imported as
    "imported" (id 01), an ECDSA P-256 key made on it as "made" (id 02)
    with a certificate from the PKI's root, and an RSA key without a public
    key object as "bare"; and each signer's chain (signer first) as PEM."""
    made = Token(str(tmp_path_factory.mktemp("token")))
    made.import_rsa(pki.key("signer"), "imported", b"\x01")
    made.import_rsa(pki.key("rogue"), "bare", b"\x03", public=False)
    pki.cert("token-ec", "/CN=Token Publisher/O=Test Maker", issuer="root", eku=["codeSigning"],
             public_key=made.generate_ec("made", b"\x02"))
    pki.cert("token-expired", PUBLISHER, issuer="root", key_of="signer", eku=["codeSigning"],
             start=pki_moment(-3), end=pki_moment(-2))
    for leaf, chain in (("signer", "signer"), ("token-ec", "token-ec"), ("rogue", "rogue"),
                        ("token-expired", "token-expired"), ("server-eku", "server-eku")):
        with open(pki.path(chain + ".chain.pem"), "wb") as f:
            for name in (leaf, "rogue-root" if leaf == "rogue" else "root"):
                with open(pki.path(name + ".pem"), "rb") as part:
                    f.write(part.read())
    with open(made.pin_file + ".wrong", "w") as f:
        f.write("00000000\n")
    return made


@pytest.fixture(scope="session")
def p12(pki):
    """The PKI's signer's key and chain in a PKCS#12 file, with a password."""
    return pki.pkcs12("signer", pki.path("signer.p12"), pki.password_file)


def pki_moment(days):
    import datetime
    return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)


@pytest.fixture
def run_release(monkeypatch, capsys, builder, repo, tmp_path):
    """Runs the release into tmp_path/NAME with the settings env (SIGN_* and
    others, none of the caller's); a Run."""
    def run(env, name="dist", arguments=None):
        out = str(tmp_path / name)
        with monkeypatch.context() as patch:
            for variable in list(os.environ):
                if variable.startswith("SIGN_") or variable in ("VERIFY_OFFLINE",):
                    patch.delenv(variable)
            for variable, value in env.items():
                if not variable.startswith("SIGN_"):
                    patch.setenv(variable, value)
            capsys.readouterr()
            with pytest.raises(SystemExit) as ended:
                cli.run(release.main, [out] if arguments is None else arguments,
                        {**os.environ, **env}, repo.path, builder)
        out_text, err = capsys.readouterr()
        return Run(ended.value.code, out_text, err)
    return run


def pkcs11_env(token, pki, uri=None, cert="signer.chain.pem", pin=None, **more):
    return {"SIGN_PKCS11_MODULE": token.module,
            "SIGN_PKCS11_URI": uri or token.uri(object="imported"),
            "SIGN_CERT": pki.path(cert), "SIGN_PASSWORD_FILE": pin or token.pin_file,
            "SIGN_VERIFY_CA": pki.path("root.pem"), "VERIFY_OFFLINE": "1", **more}


def released(folder, signer=None):
    """Asserts that folder holds a whole release, signed by signer or
    unsigned; its BUILDINFO's signing line."""
    assert sorted(os.listdir(folder)) == release.RELEASE_FILES
    with open(os.path.join(folder, "SHA256SUMS")) as f:
        assert f.read() == release.sums(folder, ["RIVuvodaVeder.exe", "BUILDINFO"])
    image = pe.Image(pe.read(os.path.join(folder, "RIVuvodaVeder.exe")))
    assert image.signed() == (signer is not None)
    with open(os.path.join(folder, "BUILDINFO")) as f:
        return f.read().splitlines()[-1]


def nothing_left(tmp_path, name="dist"):
    assert not os.path.exists(tmp_path / name)
    assert [entry for entry in os.listdir(tmp_path) if ".new." in entry] == []


# Settings that do not go together, or cannot be read: status 2, before anything.
@pytest.mark.parametrize("env, message", [
    pytest.param({"SIGN_PKCS12": "pki:signer.p12", "SIGN_PKCS11_URI": "pkcs11:object=a"},
                 "SIGN_PKCS12 and SIGN_PKCS11_URI are all set: a release is signed one way",
                 id="two ways"),
    pytest.param({"SIGN_PKCS12": "pki:signer.p12", "SIGN_PKCS11_URI": "pkcs11:object=a",
                  "SIGN_SIGNED_FILE": "pki:root.pem"},
                 "SIGN_PKCS12 and SIGN_PKCS11_URI and SIGN_SIGNED_FILE are all set", id="three ways"),
    pytest.param({"SIGN_CERT": "pki:signer.pem"},
                 "SIGN_CERT is used only when SIGN_PKCS11_URI", id="a token's setting alone"),
    pytest.param({"SIGN_PKCS12": "pki:signer.p12", "SIGN_CERT": "pki:signer.pem",
                  "SIGN_PKCS11_MODULE": "pki:root.pem"},
                 "SIGN_CERT, SIGN_PKCS11_MODULE are used only when SIGN_PKCS11_URI",
                 id="a token's settings with PKCS#12"),
    pytest.param({"SIGN_SIGNED_FILE": "pki:root.pem", "SIGN_TIMESTAMP_URL": "http://x/"},
                 "SIGN_TIMESTAMP_URL is used only when SIGN_PKCS12 or SIGN_PKCS11_URI",
                 id="a time stamp for a file signed elsewhere"),
    pytest.param({"SIGN_PASSWORD_FILE": "pki:key-password"},
                 "SIGN_PASSWORD_FILE is used only when SIGN_PKCS12 or SIGN_PKCS11_URI",
                 id="a password without a key"),
    pytest.param({"SIGN_PKCS11_URI": "pkcs11:object=a", "SIGN_CERT": "pki:signer.pem"},
                 "SIGN_PKCS11_URI is set, but not SIGN_PKCS11_MODULE, SIGN_PASSWORD_FILE",
                 id="a token without its module and PIN"),
    pytest.param({"SIGN_PKCS12S": "x"}, "SIGN_PKCS12S: no such setting", id="a misspelt setting"),
    pytest.param({"SIGN_PKCS12": "missing:no-such.p12"}, "SIGN_PKCS12: cannot read the file",
                 id="a missing key file"),
    pytest.param({"SIGN_PKCS12": "pki:signer.p12", "SIGN_PASSWORD_FILE": "missing:no-such"},
                 "SIGN_PASSWORD_FILE: cannot read the file", id="a missing password file"),
    pytest.param({"SIGN_VERIFY_CA": "missing:no-such.pem"}, "SIGN_VERIFY_CA: cannot read",
                 id="missing roots"),
    pytest.param({"SIGN_PKCS12": "pki:signer.p12", "SIGN_TIMESTAMP_TIMEOUT": "1.5"},
                 "SIGN_TIMESTAMP_TIMEOUT: '1.5' is not a whole number", id="a fraction of seconds"),
    pytest.param({"SIGN_PKCS12": "pki:signer.p12", "SIGN_TIMESTAMP_TIMEOUT": "0"},
                 "SIGN_TIMESTAMP_TIMEOUT: '0' is not", id="no seconds"),
    pytest.param({"SIGN_SIGNED_FILE": "pki:."}, "SIGN_SIGNED_FILE: cannot read the file",
                 id="a folder for a file"),
])
def test_settings_that_cannot_be_used(run_release, pki, p12, tmp_path, env, message):
    def resolve(value):
        kind, _, name = value.partition(":")
        return {"pki": pki.path(name), "missing": str(tmp_path / name)}.get(kind, value) \
            if kind in ("pki", "missing") else value
    result = run_release({name: resolve(value) for name, value in env.items()})
    assert result.status == 2 and message in result.err, result
    assert "Building" not in result.out
    nothing_left(tmp_path)


@needs_token
@pytest.mark.parametrize("uri, message", [
    pytest.param("pkcs11:object=k;pin-value=SECRET-PIN", "holds a PIN", id="pin-value"),
    pytest.param("pkcs11:object=k?pin-value=SECRET-PIN", "holds a PIN", id="pin-value in the query"),
    pytest.param("pkcs11:object=k?pin-source=file:SECRET-PIN", "holds a PIN", id="pin-source"),
    pytest.param("pkcs11:object=k;%70in-value=SECRET-PIN", "holds a PIN", id="an encoded pin-value"),
    pytest.param("pkcs11:object=k?module-path=/SECRET-PIN", "has query attributes", id="a query"),
    pytest.param("pkcs11:token=SECRET-PIN", "names no key", id="no key"),
    pytest.param("pkcs11:object=k;type=cert;serial=SECRET-PIN", "names a cert object",
                 id="not a private key"),
    pytest.param("pkcs11:object=k;flavour=SECRET-PIN", "'flavour' is not a path attribute",
                 id="an unknown attribute"),
    pytest.param("pkcs11:object=k;object=SECRET-PIN", "names object twice", id="twice"),
    pytest.param("file:SECRET-PIN", "is not a PKCS#11 URI", id="not pkcs11"),
])
def test_uris_refused_without_showing_them(run_release, token, pki, tmp_path, uri, message):
    result = run_release(pkcs11_env(token, pki, uri=uri))
    assert result.status == 2 and message in result.err, result
    assert "SECRET-PIN" not in result.text
    nothing_left(tmp_path)


# Refusals of a release with a key on the token, each before anything is
# signed: status 1, or 2 for a setting that cannot be read.
@needs_token
@pytest.mark.parametrize("change, status, message", [
    pytest.param({"pin": "wrong"}, 1, "is not the PIN of the token 'Release Token'. Most tokens"
                 " lock after a few wrong PINs, so it was tried once", id="a wrong PIN"),
    pytest.param({"cert": "token-ec.chain.pem"}, 1, "the certificate of /CN=Token Publisher/O=Test"
                 " Maker is not of the key 'imported' on token Release Token: its public key is"
                 " another", id="another key's certificate"),
    pytest.param({"uri": {"object": "made"}, "cert": "signer.chain.pem"}, 1,
                 "is not of the key 'made'", id="an RSA certificate for an EC key"),
    pytest.param({"uri": {"object": "bare"}, "cert": "signer.chain.pem"}, 1,
                 "is not of the key 'bare'", id="a key without a public key object"),
    pytest.param({"uri": {"object": "no-such"}}, 1, "holds no private key that SIGN_PKCS11_URI"
                 " names (key 'no-such' on token Release Token)", id="no such key"),
    pytest.param({"uri": {"id": b"\x01", "object": "made"}}, 1, "holds no private key",
                 id="an id and a label of two keys"),
    pytest.param({"uri": {"token": "Other Token", "object": "imported"}}, 1,
                 "has no token that SIGN_PKCS11_URI names", id="no such token"),
    pytest.param({"module": "pki:root.pem"}, 1, "root.pem cannot be loaded as a PKCS#11 module",
                 id="not a module"),
    pytest.param({"module": "missing:module.so"}, 2, "SIGN_PKCS11_MODULE: cannot read the file",
                 id="no module"),
    pytest.param({"cert": "token-expired.chain.pem"}, 1, "cannot sign code: it expired on",
                 id="an expired certificate"),
    pytest.param({"cert": "server-eku.chain.pem"}, 1, "cannot sign code: it has no codeSigning",
                 id="a web server's certificate"),
    pytest.param({"cert": "empty.pem"}, 2, "SIGN_CERT: ", id="no certificate"),
])
def test_token_refusals(run_release, token, pki, tmp_path, change, status, message):
    env = pkcs11_env(token, pki, cert=change.get("cert", "signer.chain.pem"),
                     pin=token.pin_file + ".wrong" if "pin" in change else None)
    if "uri" in change:
        env["SIGN_PKCS11_URI"] = token.uri(**change["uri"])
    if "module" in change:
        kind, _, name = change["module"].partition(":")
        env["SIGN_PKCS11_MODULE"] = pki.path(name) if kind == "pki" else str(tmp_path / name)
    result = run_release(env)
    assert result.status == status and message in result.err, result
    assert "Building" not in result.out and token.pin not in result.text
    nothing_left(tmp_path)


@needs_token
def test_a_locked_token_is_not_tried(run_release, token, pki, tmp_path, monkeypatch):
    """SoftHSM2 never locks its PIN, so the token's answer is changed to the
    one a locked token gives."""
    import PyKCS11
    from PyKCS11 import LowLevel

    def locked(self, pin, user_type=LowLevel.CKU_USER):
        raise PyKCS11.PyKCS11Error(LowLevel.CKR_PIN_LOCKED)
    monkeypatch.setattr(PyKCS11.Session, "login", locked)
    result = run_release(pkcs11_env(token, pki))
    assert result.status == 1 and "The token 'Release Token' is locked" in result.err, result
    nothing_left(tmp_path)


SCAN = textwrap.dedent("""\
    #!/usr/bin/python3
    # Stands in for osslsigncode: notes every process's command line and
    # environment that holds the PIN, then runs the real one.
    import os, sys
    pin = open(sys.argv[0] + ".pin", "rb").read().strip()
    seen, found = 0, []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for part in ("cmdline", "environ"):
            try:
                data = open("/proc/%s/%s" % (pid, part), "rb").read()
            except OSError:
                continue
            seen += 1
            if pin in data:
                found.append("%s %s" % (pid, part))
    with open(sys.argv[0] + ".seen", "w") as f:
        f.write("%d\\n%s" % (seen, "".join(line + "\\n" for line in found)))
    os.execv(REAL, [REAL] + sys.argv[1:])
    """)


@needs_token
@pytest.mark.parametrize("key, cert, stamped, signer", [
    pytest.param("imported", "signer.chain.pem", False, PUBLISHER, id="imported RSA key"),
    pytest.param("made", "token-ec.chain.pem", True, "/CN=Token Publisher/O=Test Maker",
                 id="ECDSA key made on the token, time-stamped"),
])
def test_signs_with_a_key_on_the_token(run_release, token, pki, tsa_urls, tmp_path, key, cert,
                                       stamped, signer):
    """The release is made with the token's key, and while osslsigncode runs
    no process has the PIN on its command line or in its environment."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    stub = stubs / "osslsigncode"
    stub.write_text(SCAN.replace("REAL", repr(shutil.which("osslsigncode"))))
    stub.chmod(stat.S_IRWXU)
    shutil.copy(token.pin_file, str(stub) + ".pin")
    env = pkcs11_env(token, pki, uri=token.uri(object=key), cert=cert,
                     PATH="%s:%s" % (stubs, os.environ["PATH"]))
    if stamped:
        env["SIGN_TIMESTAMP_URL"] = tsa_urls["tsa"]
    result = run_release(env)
    assert result.status == 0, result
    assert "Released commit" in result.out and "signed by %s:" % signer in result.out
    assert ("Time-stamping the signature" in result.out) == stamped
    line = released(tmp_path / "dist", signer)
    assert line.startswith("signing: osslsigncode ") and line.endswith(
        ", the key on a PKCS#11 token (module libsofthsm2.so)")
    with open(str(stub) + ".seen") as f:
        seen, *found = f.read().splitlines()
    assert int(seen) > 10 and found == []
    assert token.pin not in result.text


def test_signs_with_pkcs12_and_refuses_what_verify_would(run_release, pki, p12, tmp_path):
    """A PKCS#12 release is checked as tools/verify checks it: without the
    root that its signer leads to, it is not published."""
    env = {"SIGN_PKCS12": p12, "SIGN_PASSWORD_FILE": pki.password_file, "VERIFY_OFFLINE": "1"}
    result = run_release({**env, "SIGN_VERIFY_CA": pki.path("root.pem")})
    assert result.status == 0, result
    assert released(tmp_path / "dist", PUBLISHER).startswith("signing: osslsigncode ")
    refused = run_release(env, name="untrusted")
    assert refused.status == 1 and "does not lead to a trusted root" in refused.out, refused
    assert "tools/verify does not accept the release" in refused.err
    nothing_left(tmp_path, "untrusted")


@needs_token
@pytest.mark.parametrize("settings, message", [
    pytest.param({"SIGN_TIMESTAMP_URL": "http://127.0.0.1:1/"}, "Signing failed (osslsigncode's"
                 " messages above say why; the time-stamp server at http://127.0.0.1:1/ may be",
                 id="a time-stamp server that is down"),
    pytest.param({"SIGN_TIMESTAMP_URL": "silent", "SIGN_TIMESTAMP_TIMEOUT": "2"},
                 "Signing did not end within 2 seconds (SIGN_TIMESTAMP_TIMEOUT): the time-stamp"
                 " server at $silent did not answer", id="a silent time-stamp server"),
])
def test_signing_that_fails(run_release, token, pki, tmp_path, settings, message):
    settings = {name: pki.silent + "/" if value == "silent" else value
                for name, value in settings.items()}
    result = run_release(pkcs11_env(token, pki, **settings))
    assert result.status == 1, result
    assert message.replace("$silent", pki.silent + "/") in result.err
    assert token.pin not in result.text
    nothing_left(tmp_path)


@pytest.fixture(scope="session")
def elsewhere(tmp_path_factory, fixtures, reference, pki):
    """Files brought back as signed elsewhere: the build signed (by
    osslsigncode standing in for another machine), unsigned, another build
    signed, the signed file with a byte changed, and one by a rogue signer."""
    folder = tmp_path_factory.mktemp("elsewhere")
    files = {"signed": fixtures.path("stamped"), "unsigned": reference.exe,
             "other-build": fixtures.path("other-tools"), "rogue": fixtures.path("rogue"),
             "not-pe": fixtures.path("not-pe.exe")}
    data = bytearray(pe.read(files["signed"]))
    image = pe.Image(bytes(data))
    data[image.certificate_offset // 2] ^= 1
    files["changed"] = str(folder / "changed.exe")
    with open(files["changed"], "wb") as f:
        f.write(data)
    files["missing"] = str(folder / "no-such.exe")
    return files


@pytest.mark.parametrize("name, status, message", [
    pytest.param("unsigned", 1, "is not signed", id="unsigned"),
    pytest.param("other-build", 1, "is NOT the build of commit", id="another build"),
    pytest.param("changed", 1, "is NOT the build of commit", id="a changed byte"),
    pytest.param("rogue", 1, "does not lead to a trusted root", id="an untrusted signer"),
    pytest.param("not-pe", 1, "is not a PE image", id="not a PE image"),
    pytest.param("missing", 2, "SIGN_SIGNED_FILE: cannot read the file", id="a missing file"),
])
def test_a_file_signed_elsewhere_refused(run_release, elsewhere, pki, tmp_path, name, status,
                                         message):
    result = run_release({"SIGN_SIGNED_FILE": elsewhere[name], "VERIFY_OFFLINE": "1",
                          "SIGN_VERIFY_CA": pki.path("root.pem")})
    assert result.status == status and message in result.text, result
    nothing_left(tmp_path)


def test_a_file_signed_elsewhere_is_published_as_it_came(run_release, elsewhere, pki, tmp_path):
    result = run_release({"SIGN_SIGNED_FILE": elsewhere["signed"], "VERIFY_OFFLINE": "1",
                          "SIGN_VERIFY_CA": pki.path("root.pem")})
    assert result.status == 0, result
    assert "signed by %s:" % PUBLISHER in result.out
    assert released(tmp_path / "dist", PUBLISHER) == (
        "signing: elsewhere, by %s (the file brought back, checked as tools/verify checks it)"
        % PUBLISHER)
    assert pe.read(str(tmp_path / "dist" / "RIVuvodaVeder.exe")) == pe.read(elsewhere["signed"])


def make_folder(root, kind):
    """A folder (or file) of a kind the release uses or refuses, at root/dist."""
    dist = root / "dist"
    if kind == "missing":
        return dist
    if kind == "a file":
        dist.write_text("a file\n")
        return dist
    dist.mkdir()
    if kind in ("a previous release", "a release and more", "a release with a link"):
        for name in release.RELEASE_FILES:
            (dist / name).write_text("old %s\n" % name)
    if kind == "a release and more":
        (dist / "notes.txt").write_text("notes\n")
    if kind == "a release with a link":
        (dist / "BUILDINFO").unlink()
        (dist / "BUILDINFO").symlink_to(dist / "SHA256SUMS")
    if kind == "a folder of another thing":
        (dist / "RIVuvodaVeder.exe").mkdir()
    return dist


def listing(path):
    return sorted((str(p), p.is_symlink(), p.is_dir(), p.is_file() and p.read_bytes())
                  for p in [path, *path.rglob("*")] if os.path.lexists(p))


@pytest.mark.parametrize("kind, problem", [
    pytest.param("missing", None, id="missing"),
    pytest.param("empty", None, id="empty"),
    pytest.param("a previous release", None, id="a previous release"),
    pytest.param("a release and more", "holds other things", id="a release and more"),
    pytest.param("a release with a link", "holds other things", id="a release with a link"),
    pytest.param("a folder of another thing", "holds other things", id="another folder"),
    pytest.param("a file", "is not a folder", id="a file"),
])
def test_folders(run_release, tmp_path, kind, problem):
    dist = make_folder(tmp_path, kind)
    before = listing(dist)
    result = run_release({})
    if problem is None:
        assert result.status == 0, result
        assert released(dist) == "signing: none"
        assert "Released commit" in result.out and ", unsigned:" in result.out
    else:
        assert result.status == 1 and problem in result.err, result
        assert listing(dist) == before and "Building" not in result.out
    assert [entry for entry in os.listdir(tmp_path) if ".new." in entry] == []


@pytest.mark.parametrize("arguments", [
    pytest.param(["a", "b"], id="two folders"), pytest.param(["--sign"], id="an option"),
])
def test_usage(run_release, arguments):
    result = run_release({}, arguments=arguments)
    assert result.status == 2 and "usage: tools/release [DIR]" in result.err


def test_uncommitted_changes_are_refused(tmp_path, builder):
    repository = tmp_path / "repo"
    repository.mkdir()
    (repository / "README").write_text("one\n")
    new_repository(str(repository), "one")
    (repository / "README").write_text("two\n")
    with pytest.raises(ChainError) as refused:
        release.release(str(tmp_path / "dist"), declared.read({}, declared.RELEASE), None,
                        str(repository), builder)
    assert refused.value.status == 1 and "uncommitted changes" in str(refused.value)
    assert "README" in str(refused.value)
    nothing_left(tmp_path)



@pytest.fixture(scope="session")
def refused_p12(pki, p12):
    """PKCS#12 files that the release must refuse: the signer's key with a
    certificate for web servers, an expired one and one not valid yet; and
    the signer's without a password."""
    import datetime
    now = datetime.datetime.now(datetime.timezone.utc)
    for name, start, end, purpose in (
            ("p12-web", None, None, "serverAuth"),
            ("p12-expired", now - datetime.timedelta(days=3), now - datetime.timedelta(days=2),
             "codeSigning"),
            ("p12-future", now + datetime.timedelta(days=2), now + datetime.timedelta(days=3),
             "codeSigning")):
        pki.cert(name, PUBLISHER, issuer="root", key_of="signer", eku=[purpose], start=start,
                 end=end)
        pki.pkcs12(name, pki.path(name + ".p12"), pki.password_file)
    pki.pkcs12("signer", pki.path("no-password.p12"))
    with open(pki.path("wrong-password"), "w") as f:
        f.write("not-the-password\n")
    return pki


@pytest.mark.parametrize("key, password, status, message", [
    pytest.param("signer.p12", "wrong-password", 1, "is not a PKCS#12 file, or its password",
                 id="a wrong password"),
    pytest.param("root.pem", None, 1, "is not a PKCS#12 file", id="not PKCS#12"),
    pytest.param("p12-web.p12", "key-password", 1, "cannot sign code: it has no codeSigning",
                 id="a web server's certificate"),
    pytest.param("p12-expired.p12", "key-password", 1, "cannot sign code: it expired on",
                 id="an expired certificate"),
    pytest.param("p12-future.p12", "key-password", 1, "cannot sign code: it is not valid until",
                 id="a certificate not valid yet"),
    pytest.param("no-password.p12", None, 0, "signed by %s:" % PUBLISHER,
                 id="a key without a password signs"),
])
def test_pkcs12(run_release, refused_p12, tmp_path, key, password, status, message):
    pki = refused_p12
    env = {"SIGN_PKCS12": pki.path(key), "SIGN_VERIFY_CA": pki.path("root.pem"),
           "VERIFY_OFFLINE": "1"}
    if password:
        env["SIGN_PASSWORD_FILE"] = pki.path(password)
    result = run_release(env)
    assert result.status == status and message in result.text, result
    assert pki.key_password.decode() not in result.text
    if status:
        assert "Building" not in result.out
        nothing_left(tmp_path)


RECORDER = textwrap.dedent("""\
    #!/bin/sh
    # Stands in for the tool of its name: writes down that it ran and the
    # environment that it got, then runs the real one.
    {{ echo "ran"; env; }} >>"$0.seen"
    exec {real} "$@"
    """)


def test_what_the_release_runs_gets_the_environment_it_was_given(repo, builder, pki, p12,
                                                                  tmp_path, capsys):
    """git and osslsigncode are found and run on the PATH of the environment
    that main is given, not of this process, with that environment less the
    signing settings; and the process's own environment is left as it was."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for tool in ("git", "osslsigncode"):
        (stubs / tool).write_text(RECORDER.format(real=shutil.which(tool)))
        (stubs / tool).chmod(0o755)
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("SIGN_") and name != "VERIFY_OFFLINE"}
    environment.update(PATH=f"{stubs}:{os.environ['PATH']}", RELEASE_TEST_MARK="given",
                       SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=pki.password_file,
                       SIGN_VERIFY_CA=pki.path("root.pem"), VERIFY_OFFLINE="1")
    before = dict(os.environ)
    with pytest.raises(SystemExit) as ended:
        cli.run(release.main, [str(tmp_path / "dist")], environment, repo.path, builder)
    assert ended.value.code == 0, capsys.readouterr()
    assert dict(os.environ) == before
    assert released(tmp_path / "dist", PUBLISHER).endswith(", from no Debian package)")
    for tool in ("git", "osslsigncode"):
        seen = (stubs / (tool + ".seen")).read_text().splitlines()
        assert "ran" in seen and "RELEASE_TEST_MARK=given" in seen, tool
        assert not [line for line in seen if line.startswith("SIGN_")], tool
