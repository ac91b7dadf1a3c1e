"""Packs the template packages into a module archive: makezip.py OUTPUT SOURCE_DIR.

Entries get a fixed time stamp, so the same sources give the same archive.
"""
import os
import sys
import zipfile

output, source = sys.argv[1], sys.argv[2]
temporary = output + ".part"
with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as archive:
    for package in ("py010parser", "pfp"):
        folder = os.path.join(source, package)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".py"):
                info = zipfile.ZipInfo(package + "/" + name, date_time=(2020, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(os.path.join(folder, name), "rb") as handle:
                    archive.writestr(info, handle.read())
os.replace(temporary, output)
