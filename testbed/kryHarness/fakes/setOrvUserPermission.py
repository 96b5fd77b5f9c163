#!/usr/bin/python3
# Stand-in for the permission script: records its arguments in
# /run/kryfake/setOrvUserPermission.log; exits with .../setOrvUserPermission.rc.
import os, sys
d = "/run/kryfake"
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, "setOrvUserPermission.log"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
try:
    sys.exit(int(open(os.path.join(d, "setOrvUserPermission.rc")).read()))
except FileNotFoundError:
    sys.exit(0)
