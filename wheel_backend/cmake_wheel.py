"""Build backend for pip: a wheel made by the project's own CMake build and install.

The interpreter that runs this backend is the one the wheel is for: CMake is configured with it,
builds the module, and installs the components into a staging prefix; the wheel holds what landed
in the interpreter's site directory there, with the traceback table beside the module (where the
launcher and the decoder look), so that `pip uninstall` takes it away with the rest. Nothing is
needed from a package index: the standard library and CMake do it all.

config_settings: `build-dir` keeps the CMake build tree there (the default is a temporary one,
removed afterwards); `jobs` sets the parallel build jobs (default: JOBS, else the checkout's
default, half the processors).

A source archive holds regular files and symbolic links that point, by a relative path, to
something inside the tree; anything else (a FIFO, a socket, a device, a link out of the tree or
to nothing) stops it, named.
"""

import base64
import hashlib
import io
import os
import shutil
import stat
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The install components a wheel carries: the module, the stand-in host and the tools.
COMPONENTS = ("tarrowind", "standin", "tools")
TABLE_NAME = "traceback_ids.tsv"
PACKAGE_PATH = ("corvane_private", "wayfold")
# Left out of a source archive made without version control, besides the build trees.
SDIST_SKIP = (".git", "__pycache__")


def _project():
    with open(os.path.join(SOURCE_DIR, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name(project):
    return project["name"].replace("-", "_").replace(".", "_")


def _dist_info(project):
    return "%s-%s.dist-info" % (_dist_name(project), project["version"])


def _supported_pythons():
    """The CPython versions the module builds for, oldest first: the checkout's one list."""
    with open(os.path.join(SOURCE_DIR, "tools", "supported_pythons"), encoding="ascii") as f:
        return f.read().split()


def _tag():
    """The wheel's tag for the running interpreter: cpXY-cpXY-<platform>."""
    python = "cp%d%d" % sys.version_info[:2]
    abi = python + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (python, abi, platform)


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: %s" % project["name"], "Version: %s" % project["version"]]
    if project.get("description"):
        lines.append("Summary: %s" % project["description"])
    requires_python = project.get("requires-python")
    if "requires-python" in project.get("dynamic", ()):
        requires_python = ">=%s" % _supported_pythons()[0]
    if requires_python:
        lines.append("Requires-Python: %s" % requires_python)
    license_text = project.get("license", {}).get("text")
    if license_text:
        lines.append("License: %s" % license_text)
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(SOURCE_DIR, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def _entry_points(project):
    scripts = project.get("scripts", {})
    if not scripts:
        return ""
    return "[console_scripts]\n" + "".join("%s = %s\n" % item for item in sorted(scripts.items()))


def _run(command, log):
    log.write("$ %s\n" % " ".join(command))
    log.flush()
    subprocess.run(command, check=True, stdout=log, stderr=subprocess.STDOUT)


def _cmake_install(build_dir, prefix, jobs):
    """Configures and builds with this interpreter, installs every component into `prefix`;
    returns the site directory relative to the prefix."""
    log = sys.stderr
    _run(["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-DPython_EXECUTABLE=%s" % sys.executable,
          "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTARROWIND_TESTS=OFF"], log)
    _run(["cmake", "--build", build_dir, "-j", str(jobs)], log)
    for component in COMPONENTS:
        _run(["cmake", "--install", build_dir, "--prefix", prefix, "--component", component], log)
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("TARROWIND_SITE_DIR:"):
                return line.partition("=")[2].strip()
    raise RuntimeError("the CMake cache of %s names no TARROWIND_SITE_DIR" % build_dir)


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


class _Wheel:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self.records = []

    def add(self, arcname, data, mode=0o644):
        info = zipfile.ZipInfo(arcname, date_time=(1980, 1, 1, 0, 0, 0))
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data)
        self.records.append(_record_line(arcname, data))

    def add_tree(self, root, under):
        for folder, dirs, names in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for name in sorted(names):
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    data = f.read()
                mode = 0o755 if os.access(path, os.X_OK) else 0o644
                self.add("/".join(filter(None, (under, os.path.relpath(path, root).replace(os.sep, "/")))), data, mode)

    def close(self, record_name):
        self.records.append("%s,," % record_name)
        self.zip.writestr(zipfile.ZipInfo(record_name, date_time=(1980, 1, 1, 0, 0, 0)), "\n".join(self.records) + "\n")
        self.zip.close()


def _dist_info_files(project, tag):
    wheel = "Wheel-Version: 1.0\nGenerator: cmake_wheel\nRoot-Is-Purelib: false\nTag: %s\n" % tag
    files = {"METADATA": _metadata(project), "WHEEL": wheel, "top_level.txt": "corvane\ncorvane_private\ntarrowind_tools\n"}
    entry_points = _entry_points(project)
    if entry_points:
        files["entry_points.txt"] = entry_points
    return files


# The hooks pip calls.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    target = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(target, exist_ok=True)
    for name, text in _dist_info_files(project, _tag()).items():
        with open(os.path.join(target, name), "w", encoding="utf-8") as f:
            f.write(text)
    return os.path.basename(target)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    settings = config_settings or {}
    project = _project()
    tag = _tag()
    jobs = settings.get("jobs") or os.environ.get("JOBS") or _default_jobs()
    work = tempfile.mkdtemp(prefix="tarrowind-wheel-")
    try:
        build_dir = os.path.abspath(settings["build-dir"]) if settings.get("build-dir") else os.path.join(work, "build")
        prefix = os.path.join(work, "prefix")
        site = _cmake_install(build_dir, prefix, jobs)
        shutil.copy(os.path.join(build_dir, TABLE_NAME), os.path.join(prefix, site, *PACKAGE_PATH, TABLE_NAME))
        wheel_name = "%s-%s-%s.whl" % (_dist_name(project), project["version"], tag)
        wheel = _Wheel(os.path.join(wheel_directory, wheel_name))
        wheel.add_tree(os.path.join(prefix, site), "")
        dist_info = _dist_info(project)
        for name, text in _dist_info_files(project, tag).items():
            wheel.add("%s/%s" % (dist_info, name), text.encode("utf-8"))
        wheel.close("%s/RECORD" % dist_info)
        return wheel_name
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _default_jobs():
    """The checkout's default number of build jobs (JOBS in tools/_env.sh), else 2."""
    try:
        done = subprocess.run(["bash", "-c", '. "$0" && echo "$JOBS"', os.path.join(SOURCE_DIR, "tools", "_env.sh")],
                              capture_output=True, text=True, timeout=60, env=dict(os.environ, JOBS=""))
        return int(done.stdout.strip())
    except (OSError, ValueError, subprocess.SubprocessError):
        return 2


def _candidates():
    """The paths of the source tree, relative to it: what version control tracks, else everything
    but the build trees (build*/ at the top), caches and the version control's own files."""
    try:
        listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z"], capture_output=True, check=True)
        return [n for n in listed.stdout.decode("utf-8", "surrogateescape").split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        pass
    names = []
    for folder, dirs, files in os.walk(SOURCE_DIR):
        top = folder == SOURCE_DIR
        dirs.sort()
        kept = []
        for d in dirs:
            if d in SDIST_SKIP or (top and d.startswith("build")):
                continue
            if os.path.islink(os.path.join(folder, d)):
                files.append(d)  # a link to a folder is an entry of its own, not walked
            else:
                kept.append(d)
        dirs[:] = kept
        names += [os.path.relpath(os.path.join(folder, f), SOURCE_DIR) for f in sorted(files) if not f.endswith(".pyc")]
    return names


def _refusal(relative):
    """Why the entry at `relative` cannot go into a source archive, or None when it can."""
    path = os.path.join(SOURCE_DIR, relative)
    mode = os.lstat(path).st_mode
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISLNK(mode):
        target = os.readlink(path)
        if os.path.isabs(target):
            return "a symbolic link to the absolute path %s" % target
        resolved = os.path.realpath(path)
        root = os.path.realpath(SOURCE_DIR)
        if os.path.commonpath([root, resolved]) != root:
            return "a symbolic link out of the tree (%s)" % target
        if not os.path.exists(resolved):
            return "a symbolic link to nothing (%s)" % target
        return None
    kinds = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
             (stat.S_ISBLK, "a block device"), (stat.S_ISDIR, "a folder where a file is tracked"))
    return next((what for test, what in kinds if test(mode)), "not a regular file")


def _source_files():
    """The entries of the source archive; SystemExit naming every entry that cannot be one."""
    names, refused = [], []
    for relative in _candidates():
        try:
            why = _refusal(relative)
        except FileNotFoundError:
            continue  # tracked, but deleted in the working tree
        if why:
            refused.append("%s (%s)" % (relative, why))
        else:
            names.append(relative)
    if refused:
        raise SystemExit("cannot make a source archive of %s: only regular files and relative symbolic links within "
                         "the tree go in, and these are not: %s" % (SOURCE_DIR, "; ".join(refused)))
    return names


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = "%s-%s" % (_dist_name(project), project["version"])
    name = base + ".tar.gz"

    def plain(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info

    # Every entry checked before the archive is begun: a refused tree leaves no archive behind.
    entries = _source_files()
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for relative in entries:
            archive.add(os.path.join(SOURCE_DIR, relative), arcname="%s/%s" % (base, relative), filter=plain,
                        recursive=False)
        metadata = _metadata(project).encode("utf-8")
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(metadata)
        archive.addfile(plain(info), io.BytesIO(metadata))
    return name
