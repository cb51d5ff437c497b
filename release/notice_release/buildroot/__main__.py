import sys

from .. import cli
from .cli import main

cli.run(main, sys.argv[1:])
