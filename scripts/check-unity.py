#!/usr/bin/env python3
"""Checks that compiling files in batches (CMake's unity build) means what
compiling them one by one means.

A batch is one translation unit, so the anonymous namespaces of its files
become one. Two files' helpers of the same name and signature fail to compile,
which is seen; two of the same name but other parameters become overloads of
each other, and a call can silently take the other file's function. A file's
helper can likewise meet a function of the same name that another file of the
batch brought in through a header. Both are refused here, before they can
change what a batch build does:

  - a function name that two files of one batch each keep to themselves
    (anonymous namespace or static), in the same namespace;
  - a helper kept to its file whose name a header of the project gives to a
    function of the same or an enclosing namespace;
  - a macro a file of a batch defines, which the files after it would see
    (such a file is kept out of the batches: SKIP_UNITY_BUILD_INCLUSION).

Reads the batches a configured build generated (<build>/**/Unity/*.cxx), and
the names with universal-ctags. Prints each clash and exits 1 when there is
one.

Usage: scripts/check-unity.py <build folder> [<build folder> ...]
"""

import collections
import json
import os
import re
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
INCLUDE = re.compile(r'^#include\s+"([^"]+)"')
DEFINE = re.compile(r"^\s*#\s*define\s+(\w+)")
MACRO = re.compile(r"^[A-Z][A-Z0-9_]*$")


def batches(build, tracked):
    """The member files of every batch of `build`, repo-relative (generated
    files, which hold data, are left out)."""
    out = []
    # Links are not followed: the Windows build holds a Wine prefix, whose
    # drive Z: is a link to the root of this machine.
    units = [os.path.join(top, name) for top, _, names in os.walk(build) if os.path.basename(top) == "Unity"
             for name in names if name.startswith("unity_") and name.endswith(".cxx")]
    for unit in sorted(units):
        members = []
        with open(unit, encoding="utf-8") as f:
            for line in f:
                m = INCLUDE.match(line.strip())
                if m:
                    path = os.path.realpath(m.group(1))
                    rel = os.path.relpath(path, ROOT)
                    if rel in tracked:
                        members.append(rel)
        if len(members) > 1:
            out.append((os.path.relpath(unit, build), members))
    return out


def tags(paths, kinds):
    if not paths:
        return []
    cmd = ["ctags", "--output-format=json", "--language-force=c++", "--kinds-c++=" + kinds,
           "--fields=+nKpfS", "-o", "-"] + sorted(paths)
    text = subprocess.run(cmd, cwd=ROOT, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def namespace_of(tag):
    """The namespace a function kept to its file lives in, or None when the
    tag is not such a function."""
    name = tag["name"]
    # Lambdas, operators, and macros the tagger reads as functions (TEST_F).
    if tag.get("kind") != "function" or name.startswith("__anon") or name.startswith("operator") or \
            MACRO.match(name):
        return None
    scope = tag.get("scope", "")
    if scope and tag.get("scopeKind") != "namespace":
        return None
    parts = scope.split("::") if scope else []
    if any(p.startswith("__anon") for p in parts):
        return "::".join(p for p in parts if not p.startswith("__anon"))
    if tag.get("file"):
        return scope
    return None


def main(builds):
    tracked = set(subprocess.run(["git", "ls-files"], cwd=ROOT, check=True, capture_output=True,
                                 text=True).stdout.split())
    found = {}
    for build in builds:
        for unit, members in batches(build, tracked):
            found[tuple(members)] = unit
    if not found:
        print("check-unity: no batches found in " + ", ".join(builds), file=sys.stderr)
        return 2
    files = sorted({m for members in found for m in members})
    local = collections.defaultdict(set)  # file -> {(namespace, name)}
    for t in tags(files, "f"):
        ns = namespace_of(t)
        if ns is not None:
            local[t["path"]].add((ns, t["name"]))

    headers = sorted(p for p in tracked if p.endswith(".h"))
    public = collections.defaultdict(set)  # name -> {namespace}
    for t in tags(headers, "fp"):
        scope = t.get("scope", "")
        if scope and t.get("scopeKind") != "namespace":
            continue
        if "__anon" in scope:
            continue
        public[t["name"]].add(scope)

    problems = []
    for members, unit in sorted(found.items(), key=lambda kv: kv[1]):
        seen = collections.defaultdict(list)
        for m in members:
            for key in local.get(m, ()):
                seen[key].append(m)
        for (ns, name), where in sorted(seen.items()):
            if len(where) > 1:
                problems.append("%s: %s::%s is kept to itself by %s" % (unit, ns or "(global)", name,
                                                                         " and ".join(where)))
    for path in files:
        for ns, name in sorted(local.get(path, ())):
            for scope in sorted(public.get(name, ())):
                if scope == ns or scope == "" or ns.startswith(scope + "::"):
                    problems.append("%s: its own %s::%s shares the name of %s::%s in a header" %
                                    (path, ns or "(global)", name, scope or "(global)", name))
    for path in files:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            m = DEFINE.match(line)
            if not m:
                continue
            name = m.group(1)
            # Undefined again before the file ends, or a default for a value
            # the build may give (#ifndef X / #define X): nothing leaks.
            if any(re.match(r"^\s*#\s*undef\s+%s\b" % name, l) for l in lines[number:]):
                continue
            if number > 1 and re.match(r"^\s*#\s*ifndef\s+%s\b" % name, lines[number - 2]):
                continue
            problems.append("%s:%d: defines %s, which the files after it in its batch would see" %
                            (path, number, name))
    for p in problems:
        print("check-unity: " + p, file=sys.stderr)
    if problems:
        print("check-unity: rename one of each pair (or share one function): a batch build could call the "
              "other one", file=sys.stderr)
        return 1
    print("Batches: %d, %d files, no helper name shared within one" % (len(found), len(files)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
