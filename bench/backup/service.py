#!/usr/bin/env python3
"""Drives the services of the backup bench through their local APIs.

  service.py store API PATH          keep other devices' backups in PATH
  service.py target API              waits until the device of API sees a
                                     device that keeps backups; prints its id
  service.py run API [ID FOLDER]     one backup run: with ID and FOLDER the
                                     settings that start the first one, else
                                     "back up now"; waits for its end and
                                     prints files, bytes, new bytes and the
                                     service's own duration; "wall" is the
                                     time from the request that starts it
                                     to the result, which leaves out this
                                     script's own start (often longer than
                                     a rerun)

The local APIs are on loopback; every wait ends with an error after TIMEOUT
seconds (environment, default 3600).
"""
import json
import os
import sys
import time
import urllib.error
import urllib.request

TIMEOUT = float(os.environ.get("TIMEOUT", "3600"))


def call(api, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://{api}{path}", data=data, method=method)
    # The local API takes JSON requests only, with or without a body.
    req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=60) as res:
            return json.loads(res.read() or b"null")
    except urllib.error.HTTPError as e:
        sys.exit(f"{method} {path}: {e.code} {e.read().decode(errors='replace').strip()}")


def wait(what, check, step=0.02):
    deadline = time.monotonic() + TIMEOUT
    while True:
        got = check()
        if got is not None:
            return got
        if time.monotonic() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(step)


def main(argv):
    if len(argv) >= 3 and argv[0] == "store":
        call(argv[1], "POST", "/backup/store", {"enabled": True, "path": argv[2]})
        wait("the store to listen",
             lambda: True if call(argv[1], "GET", "/backup")["store"]["listening"] else None, 0.1)
        return
    if len(argv) == 2 and argv[0] == "target":
        ids = wait("a device that keeps backups",
                   lambda: [t["id"] for t in call(argv[1], "GET", "/backup")["targets"] or []]
                   or None, 0.1)
        print(ids[0])
        return
    if len(argv) in (2, 4) and argv[0] == "run":
        api = argv[1]
        before = (call(api, "GET", "/backup").get("last") or {}).get("time")
        start = time.monotonic()
        if len(argv) == 4:
            call(api, "POST", "/backup/settings",
                 {"enabled": True, "target": int(argv[2]), "local": "", "folders": [argv[3]],
                  "every": "24h"})
        else:
            call(api, "POST", "/backup/run")

        def done():
            v = call(api, "GET", "/backup")
            last = v.get("last")
            if v.get("running") or not last or last.get("time") == before:
                return None
            return last

        last = wait("the backup to end", done, 0.005)
        wall = time.monotonic() - start
        if not last["ok"]:
            sys.exit(f"backup failed: {last.get('error')}")
        print(f"files {last['files']} bytes {last['bytes']} new {last['new_bytes']} "
              f"seconds {last['duration'] / 1e9:.3f} wall {wall:.3f}")
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
