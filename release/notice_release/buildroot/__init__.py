"""The pinned build root that releases are built in: a minimal Debian root
whose every package is the exact file that its lock names, so that a commit
builds to the same bytes on any machine that can make that root.

Its modules and their jobs are in release/README.md's table of the chain's
parts, the one map of them; tools/build-root --help says what its commands
do. It runs with Debian's own Python, whose python3-debian reads dpkg's
status and package indices with deb822, Debian's own parser."""
