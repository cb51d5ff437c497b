"""The pinned build root that releases are built in: a minimal Debian root
whose every package is at the exact version its lock file names, so that a
commit builds to the same bytes on any machine that can make that root.

Its modules, each with its job, are in release/README.md's table of the
chain's parts (the one map). In short: make.py makes, caches, updates and
exports the root, check.py checks it, sandbox.py runs and judges the builds
in it, and cli.py is tools/build-root.

It runs with Debian's own Python, whose python3-debian reads dpkg's status,
package indices and apt's account of its sources with deb822, Debian's own parser."""
