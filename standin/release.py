#!/usr/bin/env python3
"""A signed release for the stand-in's "/download/" folder: "latest.yml", an installer and the
installer's ".vsig", signed with an Ed25519 key by openssl, as the real service publishes them.

The installer is a small shell script that appends one line to a record file for each run: its
arguments separated by spaces. Tests read that file to see what the program started.

    release.py FOLDER --version 0.4.7 --key KEY.pem --record RUNS.txt [--name NAME]
"""
import argparse
import base64
import hashlib
import os
import subprocess
import sys
import tempfile


def installer_script(record):
    quoted = "'" + record.replace("'", "'\\''") + "'"
    return ("#!/bin/sh\n"
            "# Stand-in installer: records how it was started, installs nothing.\n"
            f'echo "$*" >> {quoted}\n').encode()


def signed_message(version, name, digest_hex):
    return f"TALVEN-UPDATE\n{version}\n{name}\n{digest_hex}".encode()


def sign(key_pem, message):
    """Base64 of the Ed25519 signature of `message` made with the private key in `key_pem`."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(message)
        f.flush()
        raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key_pem, "-rawin", "-in", f.name],
                             check=True, capture_output=True).stdout
    if len(raw) != 64:
        raise RuntimeError(f"openssl made a {len(raw)}-byte signature")
    return base64.b64encode(raw).decode()


def make_release(folder, version, key_pem, record, name=None, installer=None):
    """Writes the three files; returns the installer's path."""
    name = name or f"talven-{version}.run"
    body = installer if installer is not None else installer_script(record)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(body)
    digest = hashlib.sha256(body).hexdigest()
    with open(os.path.join(folder, name + ".vsig"), "w") as f:
        f.write(sign(key_pem, signed_message(version, name, digest)) + "\n")
    with open(os.path.join(folder, "latest.yml"), "w") as f:
        f.write(f"version: {version}\npath: {name}\nsha256: {digest}\nreleaseDate: '2026-12-14'\n")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--version", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--name")
    args = parser.parse_args()
    print(make_release(args.folder, args.version, args.key, os.path.abspath(args.record), args.name))


if __name__ == "__main__":
    sys.exit(main())
