"""Wine prefixes, the prefix's registry and Windows Installer packages."""
from __future__ import annotations

import hashlib
import os
import re
import shutil
import subprocess
import uuid
from dataclasses import dataclass
from pathlib import Path

WINE = shutil.which("wine") or "/usr/lib/wine/wine64"
# Both runners share the native 64-bit wineserver.
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
ROOT = Path(__file__).resolve().parents[2]


@dataclass(frozen=True)
class Runner:
    """How one build's programs are started: the shipped 32-bit build under the emulated
    32-bit Wine that scripts/setup unpacks, the 64-bit build under the native wine64."""

    build: str
    wine: tuple[str, ...]
    machine: str  # the PE machine of the build's programs


RUNNERS = {
    "win32": Runner("win32", (str(ROOT / "scripts" / "wine32"),), "i386"),
    "win64": Runner("win64", (WINE,), "x86-64"),
}


class Prefix:
    def __init__(self, path: Path, display: str, runner: Runner):
        self.path = path
        self.display = display
        self.runner = runner

    @property
    def wine(self) -> list[str]:
        """The command that runs a Windows program in this prefix."""
        return list(self.runner.wine)

    @property
    def env(self) -> dict[str, str]:
        env = dict(os.environ)
        env.update(
            WINEPREFIX=str(self.path),
            WINEDEBUG="-all",
            DISPLAY=self.display,
            WINEDLLOVERRIDES="mscoree,mshtml=",
        )
        if self.runner.build == "win64":
            env["LD_PRELOAD"] = ":".join(
                filter(None, [str(retrace_library()), env.get("LD_PRELOAD")])
            )
        return env

    def run(self, *args: str, timeout: float = 120, check: bool = True, cwd=None):
        return subprocess.run(
            [*self.wine, *args],
            env=self.env,
            cwd=cwd,
            capture_output=True,
            timeout=timeout,
            check=check,
        )

    def stop(self) -> None:
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=self.env, capture_output=True, timeout=60)

    # --- registry, through Wine's own reg.exe -----------------------------------------

    def reg_query(self, key: str, value: str) -> tuple[str, str] | None:
        """(type, data) of a value as reg.exe prints it, or None when it does not exist."""
        done = self.run("reg", "query", key, "/v", value, check=False)
        if done.returncode != 0:
            return None
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            match = re.match(r"\s+(\S+)\s+(REG_\w+)\s*(.*)$", line)
            if match and match.group(1).lower() == value.lower():
                return match.group(2), match.group(3).strip()
        return None

    def reg_key_exists(self, key: str) -> bool:
        return self.run("reg", "query", key, check=False).returncode == 0

    def reg_add(self, key: str, value: str, kind: str, data: str) -> None:
        self.run("reg", "add", key, "/v", value, "/t", kind, "/d", data, "/f")

    def reg_delete_key(self, key: str) -> None:
        self.run("reg", "delete", key, "/f", check=False)

    def disable_direct3d(self) -> None:
        """Makes IDirect3D9::CreateDevice fail, as on a machine without a usable device."""
        self.reg_add(r"HKCU\Software\Wine\Direct3D", "renderer", "REG_SZ", "no3d")

    def install_msi(self, package: Path) -> None:
        self.run("msiexec", "/i", to_windows_path(package), "/qn", timeout=180)


def retrace_library() -> Path:
    """retrace.c built for the native Wine, once for all runs side by side: Xvfb has no
    retrace, and the 64-bit build would otherwise draw frames without pause (see there)."""
    source = Path(__file__).with_name("retrace.c")
    digest = hashlib.sha256(source.read_bytes()).hexdigest()[:12]
    library = ROOT / "build" / "e2e" / f"retrace-{digest}.so"
    if not library.exists():
        library.parent.mkdir(parents=True, exist_ok=True)
        building = library.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run(
            [
                "gcc",
                "-O2",
                "-shared",
                "-fPIC",
                "-Wall",
                "-Werror",
                "-o",
                str(building),
                str(source),
                "-ldl",
            ],
            check=True,
            capture_output=True,
            timeout=120,
        )
        os.replace(building, library)
    return library


def to_windows_path(path: Path) -> str:
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def make_template_prefix(path: Path, display: str, runner: Runner) -> Prefix:
    prefix = Prefix(path, display, runner)
    # The emulated Wine boots in about twice the native time.
    subprocess.run(
        [*prefix.wine, "wineboot", "-i"],
        env=prefix.env,
        capture_output=True,
        timeout=600,
        check=True,
    )
    # Direct3D without Wine's command stream thread: a present is then on the window when
    # the program's Present returns, instead of up to three frames later, so a test waits
    # for fewer of the emulated program's frames (harness/frames.py). The program draws
    # the same pixels either way.
    prefix.reg_add(r"HKCU\Software\Wine\Direct3D", "csmt", "REG_DWORD", "0")
    prefix.stop()
    return prefix


def copy_prefix(template: Prefix, path: Path) -> Prefix:
    # cp keeps the symlinks (dosdevices) as they are, which a fresh prefix relies on.
    subprocess.run(["cp", "-a", str(template.path), str(path)], check=True)
    return Prefix(path, template.display, template.runner)


WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{code}" Name="Runtime stand-in {short}" Language="1033" Version="1.0.0.0"
           Manufacturer="Crash reporter tests" UpgradeCode="{upgrade}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="data.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="runtime-{short}">
          <Component Id="Marker" Guid="{component}">
            <File Id="Marker" Name="marker.txt" Source="marker.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Marker"/></Feature>
  </Product>
</Wix>
"""


def build_msi(product_code: str, folder: Path) -> Path:
    """A minimal package whose product code is the given one (braces included)."""
    code = product_code.strip("{}")
    short = code[:8].lower()
    work = folder / f"msi-{short}"
    work.mkdir(parents=True, exist_ok=True)
    package = work / "package.msi"
    if package.exists():
        return package
    (work / "marker.txt").write_text("stand-in\n")
    (work / "package.wxs").write_text(
        WXS.format(
            code=code.upper(),
            short=short,
            upgrade=str(uuid.uuid4()).upper(),
            component=str(uuid.uuid4()).upper(),
        )
    )
    subprocess.run(
        ["wixl", "-o", str(package), "package.wxs"],
        cwd=work,
        check=True,
        capture_output=True,
        timeout=120,
    )
    return package
