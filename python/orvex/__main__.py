"""python -m orvex batch ROOT OUT_DIR [options]: see orvex.batch."""
import sys

from .batch import main

if __name__ == "__main__":
    arguments = sys.argv[1:]
    if not arguments or arguments[0] != "batch":
        sys.exit("usage: python -m orvex batch ROOT OUT_DIR [options] "
                 "(python -m orvex batch --help)")
    sys.exit(main(arguments[1:]))
