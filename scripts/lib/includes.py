"""The project files a source includes, directly or not, for the checks that
key their results to what a file is built from (scripts/check-headers,
scripts/ci-select). Only files in the checkout (and, when given, the build
directory) are followed: system headers belong to the installed packages."""
import hashlib
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
SEARCH = (os.path.join(ROOT, "native", "halvern", "engine"), os.path.join(ROOT, "native"), ROOT)


def file_hash(path, cache={}):
    if path not in cache:
        with open(path, "rb") as f:
            cache[path] = hashlib.sha256(f.read()).hexdigest()
    return cache[path]


def project_includes(path, search=SEARCH, cache={}):
    """Project files `path` includes directly, looked up beside it and then in
    `search`; what is found in none of them is left out."""
    key = (path, search)
    if key not in cache:
        with open(path, encoding="utf-8", errors="replace") as f:
            names = INCLUDE_RE.findall(f.read())
        found = []
        for name in names:
            for base in (os.path.dirname(path),) + search:
                candidate = os.path.normpath(os.path.join(base, name))
                if os.path.isfile(candidate) and any(candidate.startswith(d + os.sep) for d in search):
                    found.append(candidate)
                    break
        cache[key] = found
    return cache[key]


def closure(path, search=SEARCH):
    """`path` and every project file it includes, directly or not."""
    seen, todo = set(), [path]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        todo.extend(project_includes(path, search))
    return seen
