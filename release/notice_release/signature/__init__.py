"""Authenticode signatures as a release's must be, read and checked with
Debian's python3-asn1crypto and python3-cryptography and the openssl command
(its modules: release/README.md, the table of the chain's parts). Its own
command, python3 -m notice_release.signature, checks a file's signatures as
tools/verify does, or describes its primary signature (see its --help)."""
