#!/usr/bin/env python3
"""A second reader of a managed folder's ascmhl history, written apart from
the agent's (Python's xml.etree and hashlib only), for round-trip tests.

Usage: second_reader.py FOLDER
Prints JSON: {"generations": [...], "problems": [...]}. Each generation has
its number, file, tool, version, host, process, creationdate and files
({path: {"size", "hashes": {format: [value, action]}}}). Problems: a chain
entry whose C4 id differs from the file's, and a file of the newest
generation whose md5, sha1 or c4 differs from its bytes now.
"""
import hashlib
import json
import os
import sys
import xml.etree.ElementTree as ET

MHL = "{urn:ASC:MHL:v2.0}"
DIR = "{urn:ASC:MHL:DIRECTORY:v2.0}"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def c4(data):
    n = int.from_bytes(hashlib.sha512(data).digest(), "big")
    digits = ""
    while n:
        n, r = divmod(n, 58)
        digits = B58[r] + digits
    return "c4" + digits.rjust(88, "1")


def digest(fmt, data):
    if fmt == "c4":
        return c4(data)
    if fmt in ("md5", "sha1"):
        return hashlib.new(fmt, data).hexdigest()
    return None  # the xxHash family: no module here


def main(folder):
    hist = os.path.join(folder, "ascmhl")
    problems = []
    chain = ET.parse(os.path.join(hist, "ascmhl_chain.xml")).getroot()
    assert chain.tag == DIR + "ascmhldirectory", chain.tag
    generations = []
    for entry in chain.findall(DIR + "hashlist"):
        name = entry.find(DIR + "path").text.strip()
        with open(os.path.join(hist, name), "rb") as f:
            raw = f.read()
        if c4(raw) != entry.find(DIR + "c4").text.strip():
            problems.append("chain C4 differs for " + name)
        root = ET.fromstring(raw)
        assert root.tag == MHL + "hashlist" and root.get("version") == "2.0"
        creator = root.find(MHL + "creatorinfo")
        tool = creator.find(MHL + "tool")
        files = {}
        for h in root.find(MHL + "hashes").findall(MHL + "hash"):
            path = h.find(MHL + "path")
            hashes = {}
            for child in h:
                fmt = child.tag[len(MHL):]
                if fmt not in ("path", "previousPath", "metadata"):
                    hashes[fmt] = [child.text.strip(), child.get("action")]
            files[path.text] = {"size": int(path.get("size")), "hashes": hashes}
        generations.append({
            "number": int(entry.get("sequencenr")), "file": name,
            "tool": tool.text, "version": tool.get("version"),
            "host": creator.find(MHL + "hostname").text,
            "creationdate": creator.find(MHL + "creationdate").text,
            "process": root.find(MHL + "processinfo").find(MHL + "process").text,
            "files": files,
        })
    if generations:
        for path, f in generations[-1]["files"].items():
            with open(os.path.join(folder, path), "rb") as media:
                data = media.read()
            if len(data) != f["size"]:
                problems.append("size differs for " + path)
            for fmt, (value, _) in f["hashes"].items():
                want = digest(fmt, data)
                if want is not None and want != value:
                    problems.append(fmt + " differs for " + path)
    json.dump({"generations": generations, "problems": problems}, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main(sys.argv[1])
