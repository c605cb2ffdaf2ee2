"""Writes the build record header: release, build number, source revision, and who built it where."""
import getpass
import socket
import subprocess
import sys
import time

UNKNOWN_COMMIT = "0" * 40  # a source tree without git history


def git(source_dir, *args):
    try:
        out = subprocess.run(["git", "-C", source_dir, *args], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return None
    return out.stdout.strip() if out.returncode == 0 and out.stdout.strip() else None


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(source_dir, out_path, version, build_number):
    commit = git(source_dir, "rev-parse", "HEAD") or UNKNOWN_COMMIT
    branch = git(source_dir, "rev-parse", "--abbrev-ref", "HEAD")
    if branch in (None, "HEAD"):
        branch = "rel-" + version
    try:
        user = getpass.getuser()
    except Exception:
        user = "unknown"
    record = {
        "base_version": version,
        "build_number": build_number,
        "commit": commit.lower(),
        "branch": branch,
        "describe": commit.lower()[:7],
        "build_machine": socket.gethostname() or "unknown",
        "build_date": time.strftime("%a %b %d %H:%M:%S %Z %Y"),
        "build_user": user,
        "full_version": version,
    }
    lines = ["// Written by the build; do not edit.", "#pragma once", "#include <utility>",
             "constexpr std::pair<const char*, const char*> kBuildRecord[] = {"]
    lines += [f"    {{{c_string(k)}, {c_string(v)}}}," for k, v in record.items()]
    lines.append("};")
    text = "\n".join(lines) + "\n"
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:5])
