#!/usr/bin/python3
"""Independent reader of bt_conf.ini: prints section<TAB>key<TAB>value per
entry (file order), with configparser's strict mode and no interpolation."""
import configparser
import sys


def main():
    cp = configparser.ConfigParser(interpolation=None, delimiters=("=",), strict=True,
                                   comment_prefixes=(), empty_lines_in_values=False)
    cp.optionxform = str
    with open(sys.argv[1], "r", encoding="utf-8", newline="") as f:
        text = f.read()
    if "\r" in text:
        print("ERROR\tCR in file")
        return 1
    cp.read_string(text)
    for section in cp.sections():
        for key, value in cp.items(section):
            print("%s\t%s\t%s" % (section, key, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
