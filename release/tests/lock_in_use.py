"""Which lock the chain's whole runs use, decided once a run (a ctest
fixture that every pytest entry requires; the entries find its folder in
CHAIN_TESTS_LOCK_FOLDER): the committed tools/build-root.lock while every
file it pins can be had and vouched for here (tools/build-root status, with
no snapshot archive asked), or where that cannot be told (no mirror
answers: the cases that need one skip); else a lock pinned at the mirror's
current versions by tools/build-root update, in FOLDER/build-root.lock,
kept while it can itself be had. Then FOLDER/stale.txt holds what status
said of the committed lock, which the cases whose point is the committed
lock itself name as they skip, and FOLDER/said.txt the one line that the
run prints of it (tools/test prints it again beside its counts).

    /usr/bin/python3 release/tests/lock_in_use.py FOLDER"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path[:0] = [os.path.dirname(HERE)]

from notice_release import ROOT, settings as declared  # noqa: E402
from notice_release.buildroot import availability, sources  # noqa: E402
from notice_release.buildroot.lock import Lock  # noqa: E402
from notice_release.errors import ChainError  # noqa: E402

COMMITTED = os.path.join(ROOT, 'tools', 'build-root.lock')
TOOL = os.path.join(ROOT, 'tools', 'build-root')
# The tests never ask a real snapshot archive.
ENVIRONMENT = dict(os.environ, BUILD_ROOT_SNAPSHOT='none')


def availability_of(path):
    """What tools/build-root status says of the lock at PATH (None: it cannot be read)."""
    try:
        lock, settings = Lock(path), declared.read(ENVIRONMENT, declared.STATUS)
        return availability.of(lock, settings, sources.of(settings, lock.suite))
    except ChainError as error:
        print(f'{path}: {error}')
        return None


def main(folder):
    os.makedirs(folder, exist_ok=True)
    fallback = os.path.join(folder, 'build-root.lock')
    stale, said = os.path.join(folder, 'stale.txt'), os.path.join(folder, 'said.txt')
    committed = availability_of(COMMITTED)
    if committed is None or committed.status != 1:
        # As locked, or nothing can tell: the committed lock, as it is.
        for path in (fallback, stale, said):
            if os.path.exists(path):
                os.unlink(path)
        print(f'The whole runs use the committed lock, {COMMITTED}.')
        return 0
    kept = os.path.exists(fallback) and availability_of(fallback)
    if not kept or kept.status != 0:
        with open(COMMITTED, 'rb') as f, open(fallback + '.new', 'wb') as out:
            out.write(f.read())
        made = subprocess.run([TOOL, 'update', '--lock', fallback + '.new'], env=ENVIRONMENT,
                              stdin=subprocess.DEVNULL)
        if made.returncode != 0:
            print('tools/build-root update failed: the whole runs use the committed lock.')
            return 0
        os.replace(fallback + '.new', fallback)
    lacking = ', '.join(f'{name} {committed.lock.packages[name][0]}' for name in committed.lacking)
    with open(stale, 'w') as f:
        f.write('\n'.join(committed.lines()) + '\n')
    line = (f'{COMMITTED} pins files that can no longer be had ({lacking}): the whole runs use'
            f' a lock pinned at the mirror\'s current versions, {fallback}, and the cases of the'
            f' committed lock itself skip. Run "tools/build-root update", then the tests, and'
            f' commit the lock.')
    with open(said, 'w') as f:
        f.write(line + '\n')
    print(line)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
