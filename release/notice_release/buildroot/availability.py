"""Whether every file of a lock can still be had and vouched for, and from
where each would come: the same sources in the same order as a make asks
them (fetch.py, archive.py), of which only the signed Releases and indices
are read; no .deb is fetched (a web source that does not list a file in its
own index is asked for its path with a HEAD request). tools/build-root
status prints it, and tools/release asks it before any other work, so that
a lock that Debian has moved past is known at once, with the package, the
version that Debian's indices list now, and the command that pins the lock
again. The Releases and indices that vouch are kept in the cache, as a
make keeps them, so that the lock's make asks no source for them again."""

import concurrent.futures
from collections import Counter
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Tuple

from ..settings import Settings
from . import archive, fetch, make, sources
from .lock import Lock

# What a maintainer runs when a lock's files can no longer be had.
REFRESH = ('Run "tools/build-root update" to pin the lock to the mirror\'s current versions,'
           ' then run the tests and commit the lock.')


@dataclass
class Availability:
    """What the sources say of each file of LOCK: TALLY (archive.survey's),
    CAME_FROM (name -> the source that has the file, or None), AFTER (the
    sources asked after the cache) and MIRROR (the mirror's source, or None)."""
    lock: Lock
    tally: archive.Tally
    came_from: Dict[str, Optional[fetch.Source]]
    after: List[fetch.Source]
    mirror: Optional[fetch.Web]

    @property
    def lacking(self) -> List[str]:
        """The packages whose file cannot be had or is not vouched for."""
        return sorted(set(self.tally.left) | {n for n, s in self.came_from.items() if s is None})

    @property
    def status(self) -> int:
        """0 when every file can be had and vouched for; 1 when some cannot;
        2 when that cannot be told, as no mirror answered for them."""
        if not self.lacking:
            return 0
        if self.mirror is None or self.mirror.unreachable:
            return 2
        return 1

    def lines(self) -> List[str]:
        """What it says, a line each."""
        lock = self.lock
        total = len(lock.files)
        head = (f'{lock.name} ({lock.suite} {lock.architecture}, {total} packages, of the moment'
                f' {lock.snapshot})')
        lacking = self.lacking
        if not lacking:
            return [f'{head}: every file can be had and vouched for:'] + self.grouped(lock.files)
        said = [f'{head}: {len(lacking)} of its files cannot be had and vouched for'
                + (', as no mirror answered:' if self.status == 2 else ':')]
        for name in lacking:
            said += ['  ' + self.why_not(name)]
            said += [f'    {answer}' for answer in self.tally.asked[name]]
        if self.status == 1:
            said.append(REFRESH)
        said.append(fetch.what_would_help(self.after, lock.snapshot))
        others = [n for n in lock.files if n not in lacking]
        if others:
            said += ['The others can be had:'] + self.grouped(others)
        return said

    def why_not(self, name: str) -> str:
        version, arch = self.lock.packages[name]
        what = f'{name} {version} ({arch})'
        tally = self.tally
        if name in tally.contradicted:
            where, listed = tally.contradicted[name]
            return f'{what}: {where} lists another file for it, {listed}'
        if name not in tally.left:
            return f'{what}: vouched for, but no source has its file'
        now = [version for version, source in tally.listed.get(name, ())
               if source is self.mirror]
        pool = ''
        if self.mirror is not None and self.came_from.get(name) is self.mirror:
            pool = '; the mirror\'s pool still has its file, which no signed index lists'
        return (f'{what}: no signed index that was asked lists it; the mirror has '
                + (' and '.join(now) if now else 'no version of it') + ' now' + pool)

    def grouped(self, names: Iterable[str]) -> List[str]:
        """A line for each pair of a source that has the files NAMES and a source
        whose index vouches for them, with how many."""
        counted: Counter[Tuple[str, str]] = Counter()
        for name in names:
            came_from = self.came_from[name]
            # NAMES are files that can be had: a source has each.
            assert came_from is not None
            counted[came_from.label, self.tally.vouched[name][0].label] += 1
        return [f'  {count} from {source}, vouched for by its signed indices' if source == by
                else f'  {count} from {source}, vouched for by {by}\'s signed indices'
                for (source, by), count in sorted(counted.items())]


def of(lock: Lock, settings: Settings, mirrors: sources.Mirrors) -> Availability:
    """The Availability of the files of LOCK (which pins them), asking the
    sources that the command's SETTINGS name, the mirror that of MIRRORS (a
    sources.Mirrors)."""
    store = fetch.Store(make.cache_dir(settings))
    # A lock that pins files has its moment (the lock is refused otherwise).
    assert lock.snapshot is not None
    after = fetch.asked_after_cache(lock.snapshot, settings, mirrors)
    mirror = next((s for s in after if isinstance(s, fetch.Web)
                   and not isinstance(s, fetch.Snapshot)), None)
    tally = archive.survey(lock, [store] + after, store.keep)

    def first_with(name: str) -> Optional[fetch.Source]:
        version, arch = lock.packages[name]
        voucher = tally.vouched.get(name, (None,))[0]
        return next((source for source in [store] + after
                     # A web source whose own index lists the file has it in its pool.
                     if (source is voucher and isinstance(source, fetch.Web))
                     or source.has(name, version, arch, lock.files[name])), None)
    names = sorted(lock.files)
    with concurrent.futures.ThreadPoolExecutor(fetch.WORKERS) as pool:
        came_from = dict(zip(names, pool.map(first_with, names)))
    return Availability(lock, tally, came_from, after, mirror)
