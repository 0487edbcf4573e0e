"""Writes a gzip-compressed tar archive from a JSON list of entries, including the hostile ones a
real packer would never make: make_archive.py <out.tar.gz> <entries.json>

Each entry: {"name", "type": "file"|"dir"|"symlink"|"hardlink", "data" (text), "target", "mode"}."""
import io
import json
import sys
import tarfile

out, spec = sys.argv[1], sys.argv[2]
with open(spec) as f:
    entries = json.load(f)
with tarfile.open(out, "w:gz") as tar:
    for e in entries:
        info = tarfile.TarInfo(e["name"])
        info.mode = e.get("mode", 0o755 if e["type"] == "dir" else 0o644)
        info.mtime = 1_700_000_000
        data = None
        if e["type"] == "dir":
            info.type = tarfile.DIRTYPE
        elif e["type"] == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = e["target"]
        elif e["type"] == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = e["target"]
        else:
            data = e.get("data", "").encode()
            info.size = len(data)
        tar.addfile(info, io.BytesIO(data) if data is not None else None)
