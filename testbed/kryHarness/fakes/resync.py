#!/usr/bin/python3
# Stand-in for the resynchronisation script: records its arguments in
# /run/kryfake/resync.log, prints /run/kryfake/resync.out exactly and exits
# with /run/kryfake/resync.rc (default 0).
import os, sys
d = "/run/kryfake"
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, "resync.log"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
try:
    sys.stdout.write(open(os.path.join(d, "resync.out")).read())
except FileNotFoundError:
    sys.stdout.write("ok")
try:
    sys.exit(int(open(os.path.join(d, "resync.rc")).read()))
except FileNotFoundError:
    sys.exit(0)
