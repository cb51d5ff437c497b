"""Authenticode signatures as a release's must be, read and checked with
Debian's python3-asn1crypto and python3-cryptography and the openssl command:

    structures   Authenticode's own ASN.1 structures and object identifiers
    parse        one signature read from its DER, as far as its signer
    trust        chains to the trusted roots (openssl verify), at a moment
    revocation   the revocation lists the chains name, fetched within a limit
    rules        the rules the checks apply, each in one place
    steps        a check as small steps, in order
    timestamp    an RFC 3161 time stamp of a signature, verified in small steps
    policy       the checks, in order, each adding to one verdict

    python3 -m notice_release.signature check [--ca CERTS.pem] [--signer CERT.pem]
                                              [--no-revocation-check] [--] FILE
    python3 -m notice_release.signature describe FILE

check prints a line for each signature, one for revocation and the verdict
("signed by SUBJECT", or the reason), and ends 0 when sound, 1 when not or
unsigned, 2 when it cannot tell. describe prints the primary signature's
digest, description and signer, as "digest: ", "description: " and
"signer: " lines."""
