"""python -m orvex batch ROOT OUT_DIR [options]: see orvex.batch."""
import sys

from .batch import main

if __name__ == "__main__":
    arguments = sys.argv[1:]
    if not arguments or arguments[0] != "batch":
        print("python -m orvex: the command is batch: python -m orvex batch "
              "ROOT OUT_DIR [options] (try python -m orvex batch --help)",
              file=sys.stderr)
        sys.exit(2)
    sys.exit(main(arguments[1:]))
