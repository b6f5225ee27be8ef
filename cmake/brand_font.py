"""Makes the brand typeface "Orvane Display" from a font of a Debian package.

The source font is under the SIL Open Font License 1.1. A modified version
may not carry a Reserved Font Name, so the step first checks that the
package's copyright statements and the font's own copyright record declare
none, then renames the family, full, unique and PostScript names (in the
name table and in the CFF table) and writes the font with its licence text
OFL.txt beside it. Copyright, licence, version and author records stay as
they are.

usage: brand_font.py SOURCE_FONT DEBIAN_COPYRIGHT OUT_FONT OUT_LICENCE
"""

import re
import sys

from fontTools.ttLib import TTFont

FAMILY = "Orvane Display"
PS_FAMILY = FAMILY.replace(" ", "")


def fail(message):
    sys.exit("brand_font: " + message)


def copyright_file_licence(path):
    """The copyright lines and the OFL-1.1 text of a Debian copyright file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Paragraphs are separated by blank lines; continuation lines start with
    # a space and a lone "." stands for an empty line.
    holders = []
    licence = None
    for para in re.split(r"\n\s*\n", text):
        fields = {}
        key = None
        for line in para.splitlines():
            if line.startswith((" ", "\t")) and key is not None:
                fields[key].append(line[1:])
            elif ":" in line:
                key, _, value = line.partition(":")
                key = key.strip()
                fields[key] = [value.strip()]
        if "Files" in fields and "Copyright" in fields and fields["Files"][0] != "debian/*":
            if "OFL-1.1" not in " ".join(fields.get("License", [""])[:1]):
                fail(path + ": the font files are not under OFL-1.1")
            holders.extend(line.strip() for line in fields["Copyright"] if line.strip())
        if fields.get("License", [""])[0] == "OFL-1.1" and len(fields["License"]) > 1:
            body = ["" if line.strip() == "." else line for line in fields["License"][1:]]
            licence = "\n".join(body).strip("\n") + "\n"
    if not holders:
        fail(path + ": no copyright statement for the font files")
    if licence is None:
        fail(path + ": no OFL-1.1 licence text")
    return holders, licence


def check_no_reserved_name(statements, where):
    for s in statements:
        if re.search(r"reserved\s+font\s+name", s, re.IGNORECASE):
            fail(where + " declares a Reserved Font Name: " + s)


def main(argv):
    if len(argv) != 5:
        fail("usage: brand_font.py SOURCE_FONT DEBIAN_COPYRIGHT OUT_FONT OUT_LICENCE")
    source, copyright_path, out_font, out_licence = argv[1:]

    holders, licence = copyright_file_licence(copyright_path)
    check_no_reserved_name(holders, copyright_path)

    # Keep the source's modification time so that every build gives the same file.
    font = TTFont(source, recalcTimestamp=False)
    name = font["name"]
    check_no_reserved_name([r.toUnicode() for r in name.names if r.nameID == 0], source)
    if not any(r.nameID == 13 and "Open Font License" in r.toUnicode() for r in name.names):
        fail(source + " carries no Open Font License record")

    old_family = name.getDebugName(16) or name.getDebugName(1)
    old_ps = name.getDebugName(6)
    style = name.getDebugName(17) or name.getDebugName(2) or "Regular"
    if not old_family or not old_ps:
        fail(source + " has no family or PostScript name")
    ps = PS_FAMILY + "-" + style.replace(" ", "")
    full = FAMILY + " " + style

    for rec in list(name.names):
        value = rec.toUnicode()
        if rec.nameID in (1, 16, 21):  # family names: legacy, typographic, WWS
            rec.string = FAMILY
        elif rec.nameID in (4, 18):  # full names
            rec.string = full
        elif rec.nameID == 6:
            rec.string = ps
        elif rec.nameID == 3:  # unique id: keep the version stamp after the name
            rec.string = value.replace(old_ps, ps) if old_ps in value else ps + ";" + value
        elif rec.nameID == 25:  # PostScript prefix of named instances
            rec.string = PS_FAMILY
    for rec in name.names:
        if rec.nameID in (1, 3, 4, 6, 16, 18, 21, 25):
            value = rec.toUnicode()
            if old_family in value or old_ps in value:
                fail("name record %d still reads %r" % (rec.nameID, value))

    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [ps]
        top = cff.topDictIndex[0]
        top.FullName = full
        top.FamilyName = FAMILY

    font.save(out_font)

    with open(out_licence, "w", encoding="utf-8", newline="\n") as f:
        for h in holders:
            f.write("Copyright " + h + "\n")
        f.write("\n")
        f.write(FAMILY + " is a renamed version of " + old_family + ".\n\n")
        f.write("This Font Software is licensed under the SIL Open Font License, Version 1.1.\n")
        f.write("This license is copied below, and is also available with a FAQ at:\n")
        f.write("https://openfontlicense.org\n\n")
        f.write("-----------------------------------------------------------\n")
        f.write("SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007\n")
        f.write("-----------------------------------------------------------\n\n")
        f.write(licence)


if __name__ == "__main__":
    main(sys.argv)
