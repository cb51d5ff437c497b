"""Authenticode signatures as a release's must be, read and checked with
Debian's python3-asn1crypto and python3-cryptography and the openssl command
(its modules: release/README.md, the table of the chain's parts). Its
command:

    python3 -m notice_release.signature check [--ca CERTS.pem] [--signer CERT.pem]
                                              [--no-revocation-check] [--] FILE
    python3 -m notice_release.signature describe FILE

check prints a line for each signature, one for revocation and the verdict
("signed by SUBJECT", or the reason), and ends 0 when sound, 1 when not or
unsigned, 2 when it cannot tell. describe prints the primary signature's
digest, description and signer, as "digest: ", "description: " and
"signer: " lines."""
