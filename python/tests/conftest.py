"""The tests import the installed package, never the source tree's src/."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
