#!/usr/bin/env python3
"""Checks the source tree's two structural rules; prints each breach and fails when there is one.

1. Only the platform seam talks to the operating system: outside the folders in OS_ALLOWED, no
   `_WIN32` and no system header of Windows or POSIX (behaviour that differs is named by the
   capability macros of platform/Capabilities.h).
2. A library includes headers only of its own layer and the layers below it.

Usage: check-layers.py [source folder, default: src beside this script's folder]
"""
import pathlib
import re
import sys

# Library folders under src/ (the first component of an include path) and their layers: a library
# may include a header of its own layer or a lower one. A new library gets a line here.
LAYERS = {
    "platform": 0,   # the operating-system seam
    "qkcrt": 1,      # runtime foundation
    "com": 2,        # COM object framework
    "pdf": 3,        # PDF library: objects, parser, ...
    "io": 3,         # streams and files of the PDF library
    "document": 3,
    "filters": 3,
    "security": 3,
    "crypto": 3,
    "settings": 4,   # settings container; settings/pdffile builds on pdf, document and filters
    "codecs": 4,
    "auxsvc": 4,
    "host": 5,       # the host executable
}

# Folders (relative to src/) whose files may call the operating system.
OS_ALLOWED = ("platform/", "host/win/")

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inl"}

WINDOWS_HEADERS = {
    "windows.h", "winbase.h", "windef.h", "winnt.h", "winerror.h", "winuser.h", "winreg.h", "wingdi.h",
    "winsock2.h", "ws2tcpip.h", "winternl.h", "winioctl.h", "wininet.h", "winver.h", "guiddef.h",
    "unknwn.h", "objbase.h", "objidl.h", "ole2.h", "oleauto.h", "oaidl.h", "ocidl.h", "olectl.h",
    "combaseapi.h", "shlobj.h", "shlwapi.h", "shellapi.h", "shtypes.h", "commctrl.h", "commdlg.h",
    "knownfolders.h", "processthreadsapi.h", "synchapi.h", "sysinfoapi.h", "fileapi.h", "handleapi.h",
    "memoryapi.h", "libloaderapi.h", "errhandlingapi.h", "psapi.h", "dbghelp.h", "tlhelp32.h",
    "sddl.h", "aclapi.h", "wincrypt.h", "bcrypt.h", "ntstatus.h", "io.h", "direct.h", "process.h",
    "tchar.h",
}
POSIX_HEADERS = {
    "pthread.h", "unistd.h", "dlfcn.h", "dirent.h", "fcntl.h", "spawn.h", "link.h", "sched.h",
    "semaphore.h", "termios.h", "poll.h", "pwd.h", "grp.h", "syslog.h", "iconv.h",
    "langinfo.h", "netdb.h", "elf.h", "execinfo.h", "ucontext.h",
}
# Headers under these folders (<sys/mman.h>, <linux/futex.h>, ...) are system headers too.
SYSTEM_HEADER_FOLDERS = ("sys/", "linux/", "arpa/", "netinet/", "bits/")

WIN32_MACRO = re.compile(r"(?<![A-Za-z0-9_])_WIN32(?![A-Za-z0-9_])")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def strip_comments(text):
    """Blanks out comments and string literals, keeping line breaks and #include lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_system_header(name):
    lower = name.lower()
    return lower in WINDOWS_HEADERS or lower in POSIX_HEADERS or lower.startswith(SYSTEM_HEADER_FOLDERS)


def check(src):
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        library = rel.split("/", 1)[0]
        if "/" not in rel:
            continue  # files at the top of src/ belong to no library
        if library not in LAYERS:
            problems.append(f"{rel}: library folder '{library}' has no layer (add it to LAYERS in {pathlib.Path(__file__).name})")
            continue
        os_allowed = rel.startswith(OS_ALLOWED)
        text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
        for number, line in enumerate(text.split("\n"), start=1):
            where = f"{rel}:{number}"
            if not os_allowed and WIN32_MACRO.search(line):
                problems.append(f"{where}: _WIN32 outside the platform seam (use a capability macro)")
            m = INCLUDE.match(line)
            if not m:
                continue
            bracket, name = m.groups()
            if bracket == "<":
                if not os_allowed and is_system_header(name):
                    problems.append(f"{where}: system header <{name}> outside the platform seam")
                continue
            if "/" not in name:
                continue  # beside the including file: same library
            target = name.split("/", 1)[0]
            if target not in LAYERS:
                continue
            if LAYERS[target] > LAYERS[library]:
                problems.append(f"{where}: {library} (layer {LAYERS[library]}) includes \"{name}\" of {target} "
                                f"(layer {LAYERS[target]}), a library above it")
    return problems


def main():
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = check(src)
    for p in problems:
        print(f"check-layers: {p}", file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print("check-layers: OS calls only in the platform seam; every include points down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
