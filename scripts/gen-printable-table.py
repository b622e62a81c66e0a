#!/usr/bin/env python3
"""Writes the sorted table of printable code points for recorded setting keys.

Reads Debian's UnicodeData.txt (package unicode-data) and writes one
`{first, last},` line per range of code points whose general category is
not Cc, Cf, Zl, Zp, Co, Cs, or Zs other than U+0020. Unassigned code points
(Cn) are never listed. Usage: gen-printable-table.py UnicodeData.txt OUT
"""
import sys

REFUSED = {"Cc", "Cf", "Zl", "Zp", "Co", "Cs"}


def main() -> None:
    source, out = sys.argv[1], sys.argv[2]
    allowed = []
    first_of_range = None
    with open(source, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            cp, name, cat = int(fields[0], 16), fields[1], fields[2]
            ok = cat not in REFUSED and (cat != "Zs" or cp == 0x20)
            if name.endswith(", First>"):
                first_of_range = cp
                continue
            start = cp
            if name.endswith(", Last>") and first_of_range is not None:
                start, first_of_range = first_of_range, None
            if ok:
                if allowed and allowed[-1][1] + 1 == start:
                    allowed[-1][1] = cp
                else:
                    allowed.append([start, cp])
    with open(out + ".tmp", "w", encoding="ascii") as f:
        f.write("// Generated from UnicodeData.txt by scripts/gen-printable-table.py.\n")
        for a, b in allowed:
            f.write("{0x%X, 0x%X},\n" % (a, b))
    import os
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
