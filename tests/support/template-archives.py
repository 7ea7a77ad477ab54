#!/usr/bin/env python3
"""Writes the template archive fixtures into the directory given: tar files
(top directory "pma") and ZIP files (top directory "wordpress") made by
Python's own tarfile and zipfile, hostile ones included, plus the MD5
inventory of good.zip as good.json."""
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
import warnings
import zipfile

warnings.simplefilter("ignore")

out = sys.argv[1]
ENC = "utf-8"


def member(name, kind=tarfile.REGTYPE, data=b"", fmt=tarfile.PAX_FORMAT, link="", mode=0o644):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.mode = mode
    ti.linkname = link
    ti.size = len(data) if kind == tarfile.REGTYPE else 0
    if kind == tarfile.CHRTYPE:
        ti.devmajor, ti.devminor = 1, 3
    raw = ti.tobuf(fmt, ENC, "surrogateescape")
    if ti.size:
        raw += data + b"\0" * (-len(data) % 512)
    return raw


def write_tar(name, members):
    body = b"".join(members) + b"\0" * 1024
    with open(os.path.join(out, name), "wb") as f:
        f.write(gzip.compress(body))


def d(name):
    return member(name, tarfile.DIRTYPE, mode=0o755)


ustar_long = "pma/" + "u" * 70 + "/" + "v" * 40 + "/ustar.txt"
pax_long = "pma/" + "/".join(["p" * 50] * 5) + "/pax.txt"
gnu_long = "pma/" + "/".join(["g" * 60] * 4) + "/gnu.txt"
assert len(ustar_long) > 100 and len(pax_long) > 255 and len(gnu_long) > 100
write_tar("long.tar.gz", [
    d("pma/"),
    member("pma/index.php", data=b"<?php echo 1;\n"),
    member(ustar_long, data=b"ustar\n", fmt=tarfile.USTAR_FORMAT),
    member(pax_long, data=b"pax\n", fmt=tarfile.PAX_FORMAT),
    member(gnu_long, data=b"gnu\n", fmt=tarfile.GNU_FORMAT),
    d("pma/empty/"),
    member("pma/sub/zero.txt"),
])
with open(os.path.join(out, "long.names"), "w") as f:
    f.write("\n".join(n[len("pma/"):] for n in ["pma/index.php", ustar_long, pax_long, gnu_long, "pma/sub/zero.txt"]) + "\n")

write_tar("dirs-only.tar.gz", [d("pma/"), d("pma/a/"), d("pma/a/b/")])

# Each hostile archive: a good file, the bad entry, another good file.
bad_tar = {
    "symlink": member("pma/bad", tarfile.SYMTYPE, link="first.txt"),
    "hardlink": member("pma/bad", tarfile.LNKTYPE, link="pma/first.txt"),
    "chardev": member("pma/bad", tarfile.CHRTYPE),
    "fifo": member("pma/bad", tarfile.FIFOTYPE),
    "duplicate": member("pma/first.txt", data=b"again\n"),
    "outside": member("other/bad", data=b"x"),
    "top-file": member("pma", data=b"x"),
    "backslash": member("pma/a\\bad", data=b"x"),
    "dotdot": member("pma/sub/../../bad", data=b"x"),
    "dot": member("pma/./bad", data=b"x"),
    "double-slash": member("pma/sub//bad", data=b"x"),
}
for case, entry in bad_tar.items():
    write_tar(case + ".tar.gz", [d("pma/"), member("pma/first.txt", data=b"first\n"), entry,
                                 member("pma/last.txt", data=b"last\n")])


def info(name, system=3, mode=0o100644):
    zi = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
    zi.create_system = system
    zi.external_attr = mode << 16 if system == 3 else 0
    zi.compress_type = zipfile.ZIP_DEFLATED
    return zi


files = {
    "wordpress/index.php": b"<?php echo 'hello';\n",
    "wordpress/wp-settings.php": b"<?php\n",
    "wordpress/wp-includes/version.php": b"<?php $wp_version = '6.8.1';\n",
    "wordpress/" + "/".join(["w" * 60] * 3) + "/long.php": b"long\n",
}


def write_zip(name, entries):
    with zipfile.ZipFile(os.path.join(out, name), "w") as z:
        for zi, data in entries:
            if data is None:
                z.writestr(zi, b"")
            else:
                z.writestr(zi, data)


good = [(info("wordpress/", mode=0o40755), None), (info("wordpress/wp-includes/", mode=0o40755), None)]
good += [(info(n), data) for n, data in files.items()]
write_zip("good.zip", good)
write_zip("no-modes.zip", [(info(n, system=0), data) for n, data in files.items()])
# zipfile's own entries for plain names carry permission bits but no type.
with zipfile.ZipFile(os.path.join(out, "bare-modes.zip"), "w") as z:
    for n, data in files.items():
        z.writestr(n, data)
inventory = {n[len("wordpress/"):]: hashlib.md5(data).hexdigest() for n, data in files.items()}
with open(os.path.join(out, "good.json"), "w") as f:
    json.dump(inventory, f)

first = (info("wordpress/index.php"), files["wordpress/index.php"])
write_zip("symlink.zip", [first, (info("wordpress/wp-settings.php", mode=0o120777), b"index.php")])
write_zip("fifo.zip", [first, (info("wordpress/wp-settings.php", mode=0o10644), b"")])
write_zip("climb.zip", [first, (info("wordpress/wp-includes/../../bad"), b"x")])
write_zip("outside.zip", [first, (info("other/bad"), b"x")])
write_zip("duplicate.zip", [first, first])
write_zip("too-large.zip", [first, (info("wordpress/wp-settings.php"), b"\0" * (64 * 1024 * 1024 + 1))])

# A phpMyAdmin release as its file server publishes it.
top = "phpMyAdmin-5.2.1-all-languages/"
write_tar("phpMyAdmin-5.2.1-all-languages.tar.gz", [
    d(top),
    member(top + "index.php", data=b"<?php echo 'phpMyAdmin';\n"),
    member(top + "config.sample.inc.php", data=b"<?php\n"),
    d(top + "setup/"),
    member(top + "setup/index.php", data=b"<?php echo 'setup';\n"),
    member(top + "setup/lib/common.inc.php", data=b"<?php\n"),
    member(top + "libraries/classes/" + "/".join(["Long" * 12] * 3) + "/Controller.php", data=b"<?php\n",
           fmt=tarfile.GNU_FORMAT),
])
